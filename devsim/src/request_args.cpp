/*
 * Builds the logged arguments of three ops by hand in place of the generic field printer, so just
 * the field picked here shows.
 */
#include "request_args.h"

namespace qorv::devsim {

using nlohmann::json;

template <>
json describeRequest<wire::Op::findNext>(const wire::StreamRef& r) {
  return {{"search", r.stream}};
}
template <>
json describeRequest<wire::Op::findClose>(const wire::StreamRef& r) {
  return {{"search", r.stream}};
}
template <>
json describeRequest<wire::Op::stateGet>(const wire::ConfigQuery& r) {
  return {{"kind", r.command}};
}

}  // namespace qorv::devsim
