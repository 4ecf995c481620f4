/*
 * Turns the JSON description of a simulated site into SiteConfig, DeviceConfig, fault and alarm
 * values, or refuses it with the place of the first error. Text goes from parseSiteConfig to
 * readSiteConfig, which parses it and hands the devices one by one to readDevice; nested objects
 * get a Fields reader of their own, and the readers of one document share one error string.
 * Reading may go on for a while after an error, but the first message stays, and callers test that
 * string to stop. Single faults and alarms go through the same readers, and takeFault later picks
 * a stored fault for an operation.
 */
#include "devsim/config.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "devsim/fault_fields.h"
#include "families.h"
#include "json_place.h"
#include "qorv_wire/civil_time.h"
#include "qorv_wire/messages.h"
#include "reach.h"

namespace qorv::devsim {

extern const char* const kDefaultSiteJson;  // generated from default_site.json

using nlohmann::json;

namespace {

// Where the first error of the parse on this thread lies, as a path into the document
// ("devices[1].port"): parseSiteConfig turns it into a line and column.
thread_local std::string tFailurePlace;

// Reads the fields of one JSON object, remembering which were used so that unknown
// (misspelt) fields can be reported. The first error wins.
class Fields {
 public:
  // Keeps references to the object and to the error text, so both must outlive the reader. If the
  // error text is already set by an earlier reader, nothing reported here replaces it.
  Fields(const json& object, std::string path, std::string& error)
      : object_(object), path_(std::move(path)), error_(error) {
    if (!object.is_object()) fail("must be an object");
  }

  // Asking this does not mark the key as used. A field that is merely tested here and not read as
  // well is reported by finish as unknown.
  bool has(const char* key) const { return object_.is_object() && object_.contains(key); }
  // Marks the key as used before its type is checked, so a field of the wrong type is not called
  // unknown as well. Null means the key is absent; a JSON null comes back as a value and fails the
  // callers' type checks.
  const json* raw(const char* key) {
    if (!has(key)) return nullptr;
    used_.insert(key);
    return &object_.at(key);
  }

  // An absent field leaves out untouched, so the caller's default stands. Both bounds are allowed.
  // The check is made on the wide value before conversion: 70000 for a 16-bit port is refused
  // against 65535 instead of being cut to 4464.
  template <class T>
  void number(const char* key, T& out, double min, double max) {
    const json* v = raw(key);
    if (!v) return;
    if (!v->is_number() || v->get<double>() < min || v->get<double>() > max) {
      failAt(key, std::string(key) + " must be a number from " + fmt(min) + " to " + fmt(max));
      return;
    }
    out = v->get<T>();
  }
  void text(const char* key, std::string& out) {
    const json* v = raw(key);
    if (!v) return;
    if (!v->is_string()) return failAt(key, std::string(key) + " must be a text");
    out = v->get<std::string>();
  }
  void flag(const char* key, bool& out) {
    const json* v = raw(key);
    if (!v) return;
    if (!v->is_boolean()) return failAt(key, std::string(key) + " must be true or false");
    out = v->get<bool>();
  }
  // Null stands for an absent list and for a value of the wrong type. The caller skips the list in
  // both cases, and the error set in the second one makes finish fail.
  const json* array(const char* key) {
    const json* v = raw(key);
    if (v && !v->is_array()) {
      failAt(key, std::string(key) + " must be a list");
      return nullptr;
    }
    return v;
  }
  // A code given as a number or as a name from the family's table.
  void code(const char* key, std::uint32_t& out, std::span<const NamedCode> names) {
    const json* v = raw(key);
    if (v) codeOf(*v, key, out, names);
  }
  // Takes the value itself instead of looking up a key, so that list elements can be read too. The
  // number is fetched as 64 bits for the limit check: 4294967296 is refused, not turned into 0. A
  // negative number is not unsigned and ends at the message that lists the names.
  void codeOf(const json& v, const std::string& what, std::uint32_t& out,
              std::span<const NamedCode> names) {
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > 0xFFFFFFFFu) return failAt(what, what + " is too large");
      out = v.get<std::uint32_t>();
      return;
    }
    if (v.is_string()) {
      if (auto c = codeByName(names, v.get<std::string>())) {
        out = *c;
        return;
      }
    }
    std::string known;
    for (const auto& n : names) known += (known.empty() ? "" : ", ") + std::string(n.name);
    failAt(what, what + " must be a number or one of: " + known);
  }

  // An error of the object as a whole (a field missing, two that clash).
  void fail(const std::string& message) { failAt("", message); }
  // An error of one field.
  void failAt(const std::string& key, const std::string& message) {
    if (!error_.empty()) return;
    error_ = path_ + ": " + message;
    tFailurePlace = path_ == "site" ? "" : path_;
    if (!key.empty()) tFailurePlace += (tFailurePlace.empty() ? "" : ".") + key;
  }
  // Call this after the last field has been read, since a key not yet asked for counts as unknown.
  // The result also covers errors that other readers put into the shared text, so false means the
  // document as a whole is refused.
  bool finish() {
    if (object_.is_object())
      for (const auto& [key, value] : object_.items())
        if (!used_.count(key)) failAt(key, "unknown field \"" + key + "\"");
    return error_.empty();
  }
  const std::string& path() const { return path_; }

 private:
  static std::string fmt(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", v);
    return text;
  }
  const json& object_;
  std::string path_;
  std::string& error_;
  std::set<std::string> used_;
};

// "YYYY-MM-DD hh:mm:ss" (or with a T) as civil seconds.
std::optional<std::int64_t> parseTimeText(const std::string& text) {
  unsigned y, mo, d, h, mi, s;
  char sep;
  // The %c does not skip white space, so the blank between date and time lands in sep. All seven
  // conversions must succeed, so a time without seconds is refused.
  if (std::sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u", &y, &mo, &d, &sep, &h, &mi, &s) != 7 ||
      (sep != ' ' && sep != 'T'))
    return std::nullopt;
  const wire::DateTime t{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(mo),
                         static_cast<std::uint8_t>(d),  static_cast<std::uint8_t>(h),
                         static_cast<std::uint8_t>(mi), static_cast<std::uint8_t>(s)};
  if (!wire::plausible(t)) return std::nullopt;
  return wire::toCivilSeconds(t);
}

// A time field: a text is an absolute device time, a number seconds from site start.
bool readTime(Fields& f, const char* key, std::int64_t& out, bool& relative) {
  const json* v = f.raw(key);
  if (!v) return false;
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    relative = true;
    return true;
  }
  if (v->is_string()) {
    if (auto t = parseTimeText(v->get<std::string>())) {
      out = *t;
      relative = false;
      return true;
    }
  }
  f.fail(std::string(key) + " must be \"YYYY-MM-DD hh:mm:ss\" or seconds from site start");
  return false;
}

// Appends to out. When an element is refused, the ones before it stay in out, and the error is
// what keeps the list from being used.
void readIntList(Fields& f, const char* key, std::vector<std::int32_t>& out) {
  const json* list = f.array(key);
  if (!list) return;
  for (const auto& v : *list) {
    if (!v.is_number_integer()) return f.fail(std::string(key) + " must hold whole numbers");
    out.push_back(v.get<std::int32_t>());
  }
}

// The alarm's fields as given; settleAlarm (reach.h) turns a type name into the family's
// numbers and judges whether it can have an effect.
std::optional<AlarmSpec> readAlarm(Fields& f, const FamilyTraits& family, AlarmGiven& given) {
  AlarmSpec a;
  given.message = f.has("message");
  f.code("message", a.message, family.alarmMessages);
  if (const json* type = f.raw("type")) {
    if (type->is_string())
      given.typeName = type->get<std::string>();
    else if (type->is_number_integer() && type->get<std::int64_t>() >= -2147483648LL &&
             type->get<std::int64_t>() <= 2147483647LL)
      given.typeNumber = type->get<std::int64_t>();
    else
      f.failAt("type", "type must be a whole number or a name");
  }
  given.input = f.has("input");
  f.number("input", a.input, -2147483648.0, 2147483647.0);
  // "channels": slots in state 1; "state": explicit per-slot values.
  std::vector<std::int32_t> slots;
  readIntList(f, "channels", slots);
  readIntList(f, "state", a.channels);
  // Marks the listed slots on top of the explicit values. With "state" [0, 3] and "channels" [2]
  // the result is [0, 3, 1]: the list grows to three entries and slot 2 becomes 1. The limit of
  // 255 also bounds how far a document can make the list grow.
  for (const int slot : slots) {
    if (slot < 0 || slot >= 256) {
      f.fail("channel slots run from 0 to 255");
      break;
    }
    if (a.channels.size() <= static_cast<std::size_t>(slot)) a.channels.resize(slot + 1);
    a.channels[slot] = 1;
  }
  std::vector<std::int32_t> outputs;
  readIntList(f, "outputs", outputs);
  // Turns numbers into flags by position: "outputs" [2] becomes [0, 0, 1].
  for (const int o : outputs) {
    if (o < 0 || o >= 256) {
      f.fail("output numbers run from 0 to 255");
      break;
    }
    if (a.outputs.size() <= static_cast<std::size_t>(o)) a.outputs.resize(o + 1);
    a.outputs[o] = 1;
  }
  return a;
}

// "a", "b" or "c"
std::string oneOfText(std::span<const std::string_view> values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i)
    text += (i == 0                   ? ""
             : i + 1 == values.size() ? " or "
                                      : ", ") +
            ("\"" + std::string(values[i]) + "\"");
  return text;
}

// One fault field as fault_fields.h describes it.
struct FaultFieldReader {
  Fields& f;
  const FaultField& field;
  FaultConfig& fault;

  void operator()(std::string FaultConfig::*m) {
    std::string& v = fault.*m;
    f.text(field.name, v);
    // The check looks at the value now in the fault, whether the document gave it or it is the
    // default. "*" stands for every operation, as takeFault shows, and so is not looked up as a
    // name.
    if (field.opName && v != "*" && !wire::opFromName(v))
      f.failAt(field.name, "unknown op \"" + v + "\"");
    if (!field.values.empty() && !v.empty() &&
        std::find(field.values.begin(), field.values.end(), v) == field.values.end())
      f.fail(std::string(field.name) + " is " + oneOfText(field.values));
  }
  void operator()(json FaultConfig::*m) {
    if (const json* v = f.raw(field.name)) {
      if (!v->is_object())
        f.fail(std::string(field.name) + " must be an object");
      else
        fault.*m = *v;
    }
  }
  void operator()(std::optional<std::uint32_t> FaultConfig::*m) {
    // Without this test an absent field would become a present zero, and the difference between
    // "not given" and 0 would be lost.
    if (!f.has(field.name)) return;
    std::uint32_t v = 0;
    f.number(field.name, v, field.min, field.max);
    fault.*m = v;
  }
  void operator()(std::uint32_t FaultConfig::*m) {
    f.number(field.name, fault.*m, field.min, field.max);
  }
  void operator()(std::int32_t FaultConfig::*m) {
    f.number(field.name, fault.*m, field.min, field.max);
  }
  void operator()(bool FaultConfig::*m) { f.flag(field.name, fault.*m); }
  void operator()(std::vector<std::int32_t> FaultConfig::*m) {
    readIntList(f, field.name, fault.*m);
  }
};

// The table of fields drives the reading, and finish then refuses keys that are not in the table.
std::optional<FaultConfig> readFault(Fields& f) {
  FaultConfig fault;
  for (const FaultField& field : kFaultFields)
    std::visit(FaultFieldReader{f, field, fault}, field.member);
  if (!f.finish()) return std::nullopt;
  return fault;
}

// The order of reading matters. The family comes first because it supplies the code tables and the
// first channel; alarms and faults come last because they are judged against what d holds by then.
// After an error d may be half filled, so the caller has to look at error before it uses the
// device.
void readDevice(const json& j, std::size_t index, DeviceConfig& d, std::string& error) {
  Fields f(j, "devices[" + std::to_string(index) + "]", error);
  f.text("name", d.name);
  f.text("family", d.family);
  const FamilyTraits* family = findFamily(d.family);
  if (!family) return f.failAt("family", "unknown family \"" + d.family + "\"");
  // The family's first channel is set before the "firstAnalogChannel" field is read further down,
  // so a number in the document overrides it.
  d.firstAnalogChannel = family->firstChannel;
  f.text("serial", d.serial);
  f.text("mac", d.mac);
  f.text("description", d.description);
  f.number("port", d.port, 0, 65535);
  f.number("typeCode", d.typeCode, 0, 4294967295.0);
  f.text("typeText", d.typeText);
  f.text("discoveryAddress", d.discoveryAddress);
  if (const json* users = f.array("users")) {
    for (std::size_t i = 0; i < users->size(); ++i) {
      Fields u((*users)[i], f.path() + ".users[" + std::to_string(i) + "]", error);
      UserConfig user;
      u.text("name", user.name);
      u.text("password", user.password);
      if (user.name.empty()) u.fail("name is required");
      if (!u.finish()) return;
      d.users.push_back(user);
    }
  }
  f.number("lockAfter", d.lockAfter, 0, 1000);
  f.number("lockSeconds", d.lockSeconds, 0, 86400);
  f.number("maxSessions", d.maxSessions, 1, 4096);
  f.number("analogChannels", d.analogCount, 0, 255);
  f.number("firstAnalogChannel", d.firstAnalogChannel, 0, 65535);
  f.number("ipChannels", d.ipCount, 0, 255);
  f.number("firstIpChannel", d.firstIpChannel, 0, 65535);
  f.number("alarmInputs", d.alarmInputs, 0, 255);
  f.number("alarmOutputs", d.alarmOutputs, 0, 255);
  f.number("audioChannels", d.audioChannels, 0, 255);
  f.number("disks", d.disks, 0, 255);
  f.number("clockOffset", d.clockOffset, -3.0e9, 3.0e9);
  f.number("searchReadyMs", d.searchReadyMs, 0, 600000);
  f.number("livePace", d.livePace, 0, 10000);
  f.number("downloadPace", d.downloadPace, 0, 10000);
  f.number("playbackPace", d.playbackPace, 0, 10000);
  if (const json* video = f.raw("recordingVideo")) {
    Fields v(*video, f.path() + ".recordingVideo", error);
    VideoFileConfig vc;
    v.text("file", vc.file);
    v.number("width", vc.width, 16, 8192);
    v.number("height", vc.height, 16, 8192);
    // A width or height that is given must be at least 16, so a zero here is one that was left out
    // or refused.
    if (vc.file.empty() || !vc.width || !vc.height) v.fail("file, width and height are required");
    if (!v.finish()) return;
    d.recordingVideo = vc;
  }
  f.flag("discoverable", d.discoverable);

  if (const json* recs = f.array("recordings")) {
    for (std::size_t i = 0; i < recs->size(); ++i) {
      Fields r((*recs)[i], f.path() + ".recordings[" + std::to_string(i) + "]", error);
      RecordingConfig rec;
      r.text("name", rec.name);
      r.number("channel", rec.channel, 0, 65535);
      r.code("type", rec.type, family->recordTypes);
      r.flag("locked", rec.locked);
      bool startRelative = false, stopRelative = false;
      if (!readTime(r, "start", rec.start, startRelative)) r.fail("start is required");
      std::int64_t duration = 0;
      if (readTime(r, "stop", rec.stop, stopRelative)) {
        if (r.has("duration")) r.fail("give stop or duration, not both");
        if (startRelative != stopRelative) r.fail("start and stop must both be texts or numbers");
      } else {
        // Reached when there is no usable "stop". A start of 3600 with a duration of 600 gives a
        // stop of 4200, counted from the same origin as the start. If "stop" was there but
        // malformed, its own message is already set and the ones below are dropped.
        r.number("duration", duration, 1, 366.0 * 86400);
        if (!r.has("duration")) r.fail("stop or duration is required");
        rec.stop = rec.start + duration;
        stopRelative = startRelative;
      }
      rec.relative = startRelative;
      // Equal times are refused too, so a recording lasts at least one second. The error points at
      // whichever of the two fields the document used.
      if (rec.stop <= rec.start)
        r.failAt(r.has("stop") ? "stop" : "duration", "stop must lie after start");
      if (!r.finish()) return;
      d.recordings.push_back(rec);
    }
  }
  if (const json* plan = f.raw("recordingPlan")) {
    Fields p(*plan, f.path() + ".recordingPlan", error);
    RecordingPlan rp;
    // Zero hours are accepted and give no planned recordings, as resolveRecordings skips such a
    // plan.
    p.number("hours", rp.hours, 0, 24 * 31);
    p.number("fileMinutes", rp.fileMinutes, 1, 24 * 60);
    if (const json* types = p.array("types"))
      for (const auto& t : *types) {
        std::uint32_t code = 0;
        // The element is passed under the name of its list, so an error points at "types" and not
        // at the single entry.
        p.codeOf(t, "types", code, family->recordTypes);
        rp.types.push_back(code);
      }
    if (!p.finish()) return;
    d.recordingPlan = rp;
  }
  if (const json* alarms = f.array("alarms")) {
    for (std::size_t i = 0; i < alarms->size(); ++i) {
      Fields a((*alarms)[i], f.path() + ".alarms[" + std::to_string(i) + "]", error);
      ScheduledAlarm s;
      a.number("everyMs", s.everyMs, 10, 86400000);
      if (!a.has("everyMs")) a.fail("everyMs is required");
      // Set before "firstMs" is read: without that field the first alarm comes after one full
      // period, and with 0 it is due at once.
      s.firstMs = s.everyMs;
      a.number("firstMs", s.firstMs, 0, 86400000);
      AlarmGiven given;
      auto alarm = readAlarm(a, *family, given);
      if (!a.finish()) return;
      // Runs after finish, so that it judges an alarm whose fields were all read without error. It
      // is given the device as read so far, which is why the channel and input counts have to be
      // read above.
      if (const std::string why = settleAlarm(*alarm, given, d); !why.empty())
        return a.fail("alarm refused: " + why);
      s.alarm = *alarm;
      d.alarms.push_back(s);
    }
  }
  if (const json* faults = f.array("faults")) {
    for (std::size_t i = 0; i < faults->size(); ++i) {
      Fields ff((*faults)[i], f.path() + ".faults[" + std::to_string(i) + "]", error);
      auto fault = readFault(ff);
      if (!fault) return;
      if (const std::string why = faultWithoutEffect(*fault, d); !why.empty())
        return ff.fail("fault refused: " + why);
      d.faults.push_back(*fault);
    }
  }
  if (d.name.empty()) f.fail("name is required");
  // The defaults are filled in after the last check, when the name they are built from is known to
  // be present.
  if (f.finish()) {
    if (d.serial.empty()) d.serial = "SIM-" + d.name;
    if (d.mac.empty()) {
      char mac[20];
      // The last two bytes come from the device's position in the list, which keeps generated
      // addresses apart for up to 65536 devices. Index 258 is 0x0102 and gives 02:51:00:00:01:02.
      std::snprintf(mac, sizeof mac, "02:51:00:00:%02x:%02x", unsigned(index >> 8) & 0xFF,
                    unsigned(index) & 0xFF);
      d.mac = mac;
    }
    if (d.description.empty()) d.description = d.name;
    if (d.typeText.empty()) d.typeText = defaultTypeText(d.family, d.typeCode);
    if (d.discoveryAddress.empty()) d.discoveryAddress = "127.0.0.1";
  }
}

}  // namespace

// Builds the per-slot list from slot numbers: slots 0 and 3 give [1, 0, 0, 1]. Negative slots are
// skipped, and no slots leave the list empty.
AlarmSpec AlarmSpec::onChannels(std::int32_t type, std::initializer_list<int> slots,
                                std::uint32_t message) {
  AlarmSpec a;
  a.type = type;
  a.message = message;
  for (const int s : slots) {
    if (s < 0) continue;
    if (a.channels.size() <= static_cast<std::size_t>(s)) a.channels.resize(s + 1);
    a.channels[s] = 1;
  }
  return a;
}

// The fields that differ from their defaults (and those always shown).
json FaultConfig::toJson() const {
  // Built once and compared field by field, so the output follows the defaults of the struct
  // itself and needs no second list of them.
  static const FaultConfig kDefault;
  json j = json::object();
  for (const FaultField& field : kFaultFields)
    std::visit(
        [&](auto m) {
          if (field.shown || this->*m != kDefault.*m) {
            // An optional is unwrapped so that the JSON holds the plain number.
            if constexpr (std::is_same_v<decltype(m), std::optional<std::uint32_t> FaultConfig::*>)
              j[field.name] = *(this->*m);
            else
              j[field.name] = this->*m;
          }
        },
        field.member);
  return j;
}

std::optional<FaultConfig> parseFault(const json& j, std::string& error) {
  // An old message left in the caller's string would make failAt drop new ones and finish return
  // false.
  error.clear();
  Fields f(j, "fault", error);
  return readFault(f);
}

// Needs the device for two things: its family gives the message names, and settleAlarm judges the
// alarm against its configuration. Refusals of that second kind are written straight to error,
// since finish has already passed.
std::optional<AlarmSpec> parseAlarm(const json& j, const DeviceConfig& device, std::string& error) {
  error.clear();
  const FamilyTraits* family = findFamily(device.family);
  if (!family) {
    error = "unknown family";
    return std::nullopt;
  }
  Fields f(j, "alarm", error);
  AlarmGiven given;
  auto a = readAlarm(f, *family, given);
  if (!f.finish()) return std::nullopt;
  if (const std::string why = settleAlarm(*a, given, device); !why.empty()) {
    error = "alarm refused: " + why;
    return std::nullopt;
  }
  return a;
}

namespace {

// nlohmann's parse error without its own prefix and position: what was wrong.
std::string syntaxProblem(const json::parse_error& e) {
  const std::string what = e.what();
  const std::size_t column = what.find("column ");
  const std::size_t colon = column == std::string::npos ? column : what.find(": ", column);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// The site description; on an error, `error` says what is wrong and `syntaxAt` is the byte
// offset of a syntax error (other errors leave their place in tFailurePlace).
std::optional<SiteConfig> readSiteConfig(std::string_view text, std::string& error,
                                         std::optional<std::size_t>& syntaxAt) {
  error.clear();
  // parseFault and parseAlarm also leave places here when they fail on this thread, so an old one
  // must go first.
  tFailurePlace.clear();
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    // The library counts bytes from 1 and the offset counts from 0: byte 5 becomes 4. The test
    // keeps a byte of 0 from wrapping around.
    syntaxAt = e.byte > 0 ? e.byte - 1 : 0;
    error = "the site description is not valid JSON: " + syntaxProblem(e);
    return std::nullopt;
  }
  SiteConfig site;
  Fields f(j, "site", error);
  f.text("name", site.name);
  // The four ports are optional, so they are set only if the document names them. A given 0 stays
  // different from an absent port, and useFreePorts relies on that.
  if (f.has("discoveryPort")) {
    std::uint16_t p = 0;
    f.number("discoveryPort", p, 0, 65535);
    site.discoveryPort = p;
  }
  if (f.has("calmothDiscoveryPort")) {
    std::uint16_t p = 0;
    f.number("calmothDiscoveryPort", p, 0, 65535);
    site.calmothDiscoveryPort = p;
  }
  if (f.has("controlPort")) {
    std::uint16_t p = 0;
    f.number("controlPort", p, 0, 65535);
    site.controlPort = p;
  }
  if (f.has("relayPort")) {
    std::uint16_t p = 0;
    f.number("relayPort", p, 0, 65535);
    site.relayPort = p;
  }
  if (const json* faults = f.array("relayFaults")) {
    // Stops at the first error, since later entries could not report theirs.
    for (std::size_t i = 0; i < faults->size() && error.empty(); ++i) {
      Fields ff((*faults)[i], "relayFaults[" + std::to_string(i) + "]", error);
      if (auto fault = readFault(ff)) {
        if (const std::string why = relayFaultWithoutEffect(*fault); !why.empty())
          ff.fail("fault refused: " + why);
        else
          site.relayFaults.push_back(*fault);
      }
    }
  }
  f.number("threads", site.threads, 1, 64);
  if (const json* devices = f.array("devices")) {
    for (std::size_t i = 0; i < devices->size() && error.empty(); ++i) {
      DeviceConfig d;
      readDevice((*devices)[i], i, d, error);
      // The device is stored even if reading it failed; finish below then discards the whole site.
      site.devices.push_back(std::move(d));
    }
  }
  // The comparison of devices comes after this, when names and ports are known to have been read
  // without error.
  if (!f.finish()) return std::nullopt;
  std::set<std::string> names;
  std::set<std::uint16_t> ports;
  for (std::size_t i = 0; i < site.devices.size(); ++i) {
    const DeviceConfig& d = site.devices[i];
    const std::string place = "devices[" + std::to_string(i) + "].";
    // insert reports false for a name that is already there, so the error lands on the second of
    // the two devices. Port 0 is left out of the port check below, so several devices may have it.
    if (!names.insert(d.name).second) {
      error = "two devices are called \"" + d.name + "\"";
      tFailurePlace = place + "name";
    } else if (d.port != 0 && !ports.insert(d.port).second) {
      error = "two devices listen on port " + std::to_string(d.port);
      tFailurePlace = place + "port";
    }
    if (!error.empty()) return std::nullopt;
  }
  return site;
}

}  // namespace

// Errors start with the line and column they concern ("12:5: devices[1]: ...").
std::optional<SiteConfig> parseSiteConfig(std::string_view text, std::string& error) {
  std::optional<std::size_t> syntaxAt;
  auto site = readSiteConfig(text, error, syntaxAt);
  if (site) return site;
  std::string place;
  if (syntaxAt) {
    const TextPlace at = placeOf(text, *syntaxAt);
    place = std::to_string(at.line) + ":" + std::to_string(at.column);
  } else {
    place = placeText(text, tFailurePlace);
  }
  error = place + ": " + error;
  return std::nullopt;
}

std::string_view defaultSiteJson() { return kDefaultSiteJson; }

SiteConfig defaultSiteConfig() {
  std::string error;
  auto config = parseSiteConfig(defaultSiteJson(), error);
  // If the built-in text does not parse, the message is dropped and the result is a plain
  // SiteConfig.
  return config ? *config : SiteConfig{};
}

// An unknown family gives an empty text; a known family with an unlisted code gives that family's
// fallback text.
std::string defaultTypeText(std::string_view familyName, std::uint32_t typeCode) {
  const FamilyTraits* family = findFamily(familyName);
  if (!family) return {};
  for (const auto& t : family->typeTexts)
    if (t.typeCode == typeCode) return std::string(t.text);
  return std::string(family->otherTypeText);
}

// Sets the ports to 0 without adding any: an optional port that is absent stays absent, while a
// device's port is overwritten whatever it was.
void useFreePorts(SiteConfig& config) {
  if (config.discoveryPort) config.discoveryPort = 0;
  if (config.calmothDiscoveryPort) config.calmothDiscoveryPort = 0;
  if (config.controlPort) config.controlPort = 0;
  if (config.relayPort) config.relayPort = 0;
  for (auto& d : config.devices) d.port = 0;
}

// The first fault in the list that applies wins, so the order in which faults were added counts. A
// positive times is used up by one for each take, and a negative one does not run out.
std::optional<FaultConfig> takeFault(std::vector<FaultConfig>& faults, std::string_view op,
                                     const nlohmann::json& args) {
  // The match object is a subset test: each of its keys must be in args with an equal value, and
  // further args do not matter. A match without keys accepts whatever the arguments are.
  const auto applies = [&](const FaultConfig& f) {
    if (f.times == 0 || (f.op != "*" && f.op != op)) return false;
    for (const auto& [key, value] : f.match.items())
      if (!args.contains(key) || args.at(key) != value) return false;
    return true;
  };
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!applies(*it)) continue;
    // Copied first because the entry may be erased below. The copy shows the count before this
    // use: a fault with times 2 is returned with 2, then with 1, and then it is gone.
    FaultConfig taken = *it;
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

}  // namespace qorv::devsim
