// config get|set (commands 1, 2, 41), io (Qorv_IoControl), time-sync (Qorv_SynDeviceTime).
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "failure.h"
#include "local_time.h"
#include "operations.h"
#include "options.h"

namespace qorv::host::cli {

namespace {

// Copies `text` into a fixed field with its NUL; exit 2 when it does not fit.
void setField(char* field, std::size_t size, const std::string& text, const char* name) {
  // The NUL counts towards the size: a 16-byte field takes 15 bytes of text. Bytes are counted,
  // not characters, so a UTF-8 "ü" uses two.
  if (text.size() + 1 > size)
    throw usageError(std::string(name) + " holds at most " + std::to_string(size - 1) + " bytes");
  // Clears the whole field first. Without it, writing "xy" over "abcdef" would leave old
  // characters behind the new text's end.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
}

// Serves both get and set; the members below the "set" mark keep their defaults for get.
struct ConfigOptions {
  std::string plugin;
  ConnectionOptions connection;
  std::string command;
  int channel = 0;
  bool all = false;
  // set
  std::vector<std::string> texts;  // INDEX=TEXT
  // Optional, so that "not given" differs from an empty text or a zero: an empty --text-a clears
  // the field, while leaving the option out keeps the device's value.
  std::optional<std::string> textA, textB, textC, textD;
  std::optional<int> valueP, valueQ, flag0, flag1;
  int option = 0;
};

void addConfigBase(Cli& cli, CLI::App& command, ConfigOptions& o) {
  command.add_option("command", o.command, "texts (1), states (2) or settings (41)")->required();
  cli.addDeviceOptions(command, o.plugin, o.connection);
  command.add_option("-c,--channel", o.channel, "channel (0-based)")->capture_default_str();
}

const ConfigCommandInfo& resolveCommand(const std::string& text) {
  const ConfigCommandInfo* info = findConfigCommand(text);
  if (!info)
    throw usageError("unknown configuration command '" + text + "' (texts, states, settings)");
  return *info;
}

// The command number alone decides how record is read, so the two must belong together. Whatever
// is neither texts nor states is read as a settings block; a further command would need a branch
// of its own.
void printRecord(int command, const void* record, bool all, Output& out) {
  std::vector<std::string> lines;
  Json json;
  if (command == kConfigTexts) {
    const auto& t = *static_cast<const ConfigTextTable*>(record);
    lines = textsLines(t, all);
    json = textsJson(t, all);
  } else if (command == kConfigStateList) {
    const auto& s = *static_cast<const ConfigStateList*>(record);
    lines = statesLines(s);
    json = statesJson(s);
  } else {
    const auto& b = *static_cast<const ConfigSettingsBlock*>(record);
    lines = settingsLines(b);
    json = settingsJson(b);
  }
  // The text lines and the JSON record are both handed over, and Output is left to show the one
  // that was asked for.
  for (const auto& line : lines) out.line(line);
  out.doc()["record"] = std::move(json);
}

// One record of each kind, large enough for any command.
union ConfigRecord {
  ConfigTextTable texts;
  ConfigStateList states;
  ConfigSettingsBlock settings;
};

void runConfigGet(const ConfigOptions& o, const Cli& cli, Output& out) {
  const ConfigCommandInfo& info = resolveCommand(o.command);
  checkConnection(o.connection);
  Session session(o.plugin, cli.global().adapterId);
  session.checkSupported("config");
  LoginDeviceInfo device{};
  const Long login = session.login(o.connection, &device);
  // A negative channel is passed as it is: the device's own settings, for some commands.
  if (o.channel >= 0) checkChannel(device, o.channel);
  auto record = std::make_unique<ConfigRecord>();
  std::memset(record.get(), 0, sizeof(ConfigRecord));
  getConfig(session, login, info.code, o.channel, record.get());
  out.doc()["plugin"] = session.path();
  out.doc()["config_command"] = info.code;
  out.doc()["name"] = info.name;
  out.doc()["channel"] = o.channel;
  out.line("command " + std::to_string(info.code) + " (" + std::string(info.name) + "), channel " +
           std::to_string(o.channel) + ":");
  printRecord(info.code, record.get(), o.all, out);
}

void runConfigSet(const ConfigOptions& o, const Cli& cli, Output& out) {
  const ConfigCommandInfo& info = resolveCommand(o.command);
  if (!info.settable)
    throw usageError("command " + std::to_string(info.code) + " (" + std::string(info.name) +
                     ") cannot be set");
  checkConnection(o.connection);
  // Check the values before touching the device.
  std::vector<std::pair<int, std::string>> texts;
  for (const auto& item : o.texts) {
    const auto eq = item.find('=');
    const auto index = eq == std::string::npos ? std::nullopt : parseInteger(item.substr(0, eq));
    if (!index || *index < 0 || *index >= kConfigTextEntries)
      throw usageError("--text '" + item + "': expected INDEX=TEXT with INDEX 0..31");
    texts.emplace_back(static_cast<int>(*index), item.substr(eq + 1));
  }
  if (info.code == kConfigTexts && texts.empty())
    throw usageError("texts: give at least one --text");
  const bool anySetting =
      o.textA || o.textB || o.textC || o.textD || o.valueP || o.valueQ || o.flag0 || o.flag1;
  if (info.code == kConfigSettings && !anySetting)
    throw usageError("settings: give at least one of --text-a..--text-d, --value-p, --value-q, "
                     "--flag0, --flag1");
  {
    // The same fields as the record's, to check the lengths before the device is touched.
    ConfigTextEntry entry{};
    for (const auto& [index, text] : texts)
      setField(entry.text, sizeof entry.text, text, "a text entry");
    ConfigSettingsBlock b{};
    if (o.textA) setField(b.textA, sizeof b.textA, *o.textA, "text A");
    if (o.textB) setField(b.textB, sizeof b.textB, *o.textB, "text B");
    if (o.textC) setField(b.textC, sizeof b.textC, *o.textC, "text C");
    if (o.textD) setField(b.textD, sizeof b.textD, *o.textD, "text D");
  }

  Session session(o.plugin, cli.global().adapterId);
  session.checkSupported("config");
  LoginDeviceInfo device{};
  const Long login = session.login(o.connection, &device);
  // A negative channel is passed as it is: the device's own settings, for some commands.
  if (o.channel >= 0) checkChannel(device, o.channel);
  auto record = std::make_unique<ConfigRecord>();
  std::memset(record.get(), 0, sizeof(ConfigRecord));
  // Read, change what was asked, write back: the other fields keep the device's values.
  getConfig(session, login, info.code, o.channel, record.get());
  int option = 0;
  if (info.code == kConfigTexts) {
    for (const auto& [index, text] : texts)
      setField(record->texts.entries[index].text, sizeof record->texts.entries[index].text, text,
               "a text entry");
  } else {
    ConfigSettingsBlock& b = record->settings;
    if (o.textA) setField(b.textA, sizeof b.textA, *o.textA, "text A");
    if (o.textB) setField(b.textB, sizeof b.textB, *o.textB, "text B");
    if (o.textC) setField(b.textC, sizeof b.textC, *o.textC, "text C");
    if (o.textD) setField(b.textD, sizeof b.textD, *o.textD, "text D");
    if (o.valueP) b.valueP = *o.valueP;
    if (o.valueQ) b.valueQ = *o.valueQ;
    if (o.flag0) b.flags[0] = static_cast<std::uint8_t>(*o.flag0);
    if (o.flag1) b.flags[1] = static_cast<std::uint8_t>(*o.flag1);
    option = o.option;
  }
  setConfig(session, login, info.code, o.channel, record.get(), option);
  out.doc()["plugin"] = session.path();
  out.doc()["config_command"] = info.code;
  out.doc()["name"] = info.name;
  out.doc()["channel"] = o.channel;
  out.doc()["option"] = option;
  out.line("command " + std::to_string(info.code) + " (" + std::string(info.name) +
           ") set on channel " + std::to_string(o.channel) + "; sent:");
  printRecord(info.code, record.get(), false, out);
  if (info.code == kConfigTexts && session.family() == Family::calmoth)
    for (const auto& [index, text] : texts)
      if (index != 0) {
        out.note("Calmoth applies entry 0 of the table only");
        break;
      }
}

struct IoOptions {
  std::string plugin;
  ConnectionOptions connection;
  std::string selector;
  std::string bytes;
  // A negative length means none was given, and runIo derives it from the bytes.
  int length = -1;
};

// Drops the separators, then reads the digits in pairs: "01 ff:3a" becomes 1, 255 and 58. An empty
// text gives an empty vector.
std::vector<std::uint8_t> parseHex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',') continue;
    // The cast is needed because isxdigit has undefined behaviour for negative values, which a
    // plain char can hold for non-ASCII input.
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw usageError("--bytes '" + text + "': expected hexadecimal bytes (01 ff 3a)");
    digits += c;
  }
  if (digits.size() % 2) throw usageError("--bytes '" + text + "': odd number of hex digits");
  // Every character is a hex digit and the number of digits is even by now, so stoi gets two valid
  // digits each time.
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

void runIo(const IoOptions& o, const Cli& cli, Output& out) {
  const auto selector = parseIoSelector(o.selector);
  if (!selector)
    throw usageError("--selector '" + o.selector +
                     "': alarm-output, alarm-input, relay, light or a number");
  std::vector<std::uint8_t> buffer = parseHex(o.bytes);
  const std::size_t length =
      o.length >= 0 ? static_cast<std::size_t>(o.length) : std::max<std::size_t>(buffer.size(), 4);
  if (buffer.size() > length) throw usageError("--bytes is longer than --length");
  buffer.resize(length, 0);
  checkConnection(o.connection);
  Session session(o.plugin, cli.global().adapterId);
  session.checkSupported("io");
  const Long login = session.login(o.connection);
  const std::vector<std::uint8_t> sent = buffer;
  ioControl(session, login, *selector, buffer);
  const IoSelectorInfo* info = findByCode(kIoSelectors, *selector);
  out.line("Qorv_IoControl selector " + std::to_string(*selector) +
           (info ? " (" + std::string(info->name) + ")" : "") + ", " + std::to_string(length) +
           " bytes: true");
  out.line("  sent   " + hexBytes(sent.data(), sent.size()));
  out.line("  buffer " + hexBytes(buffer.data(), buffer.size()));
  out.doc()["plugin"] = session.path();
  out.doc()["selector"] = *selector;
  out.doc()["selector_name"] = info ? Json(info->name) : Json(nullptr);
  out.doc()["sent"] = hexBytes(sent.data(), sent.size());
  out.doc()["buffer"] = hexBytes(buffer.data(), buffer.size());
}

struct TimeSyncOptions {
  std::string plugin;
  ConnectionOptions connection;
};

void runTimeSync(const TimeSyncOptions& o, const Cli& cli, Output& out) {
  checkConnection(o.connection);
  Session session(o.plugin, cli.global().adapterId);
  session.checkSupported("time-sync");
  const Long login = session.login(o.connection);
  // Taken just before the call, so the time reported is the PC's own and not one read back from
  // the device.
  const std::time_t now = std::time(nullptr);
  // Started after login, so the reported milliseconds don't include connecting.
  const auto start = SteadyClock::now();
  syncDeviceTime(session, login);
  out.line("device clock set to the PC's local time (" + formatLocalTimeWithOffset(now) + ")");
  out.doc()["plugin"] = session.path();
  out.doc()["pc_time"] = formatLocalTimeWithOffset(now);
  out.doc()["ms"] = millisecondsSince(start);
}

}  // namespace

void registerConfigCommands(Cli& cli) {
  CLI::App* config = cli.app().add_subcommand("config", "read and write device settings");
  config->require_subcommand(1);
  config->fallthrough();

  auto get = std::make_shared<ConfigOptions>();
  CLI::App* getCommand =
      cli.add(*config, "get", "read a configuration record (1 texts, 2 states, 41 settings)",
              [&cli, get](Output& out) { runConfigGet(*get, cli, out); });
  addConfigBase(cli, *getCommand, *get);
  getCommand->add_flag("--all", get->all, "texts: also the empty entries");

  auto set = std::make_shared<ConfigOptions>();
  CLI::App* setCommand = cli.add(
      *config, "set", "change a configuration record (1 texts, 41 settings): read, change, write",
      [&cli, set](Output& out) { runConfigSet(*set, cli, out); });
  addConfigBase(cli, *setCommand, *set);
  setCommand->add_option("--text", set->texts, "texts: INDEX=TEXT (UTF-8), repeatable");
  setCommand->add_option("--text-a", set->textA, "settings: text A (15 bytes)");
  setCommand->add_option("--text-b", set->textB, "settings: text B (15 bytes)");
  setCommand->add_option("--text-c", set->textC, "settings: text C (15 bytes)");
  setCommand->add_option("--text-d", set->textD, "settings: text D (31 bytes)");
  setCommand->add_option("--value-p", set->valueP, "settings: value P (16 bits)")
      ->check(CLI::Range(0, 65535));
  setCommand->add_option("--value-q", set->valueQ, "settings: value Q (16 bits)")
      ->check(CLI::Range(0, 65535));
  setCommand->add_option("--flag0", set->flag0, "settings: flag byte 0 (1 applies it)")
      ->check(CLI::Range(0, 255));
  setCommand->add_option("--flag1", set->flag1, "settings: flag byte 1 (1 applies it)")
      ->check(CLI::Range(0, 255));
  setCommand
      ->add_option("--option", set->option,
                   "settings: the option argument (1 with a value P: text A and P only)")
      ->capture_default_str();

  auto io = std::make_shared<IoOptions>();
  CLI::App* ioCommand = cli.add(cli.app(), "io", "Qorv_IoControl with a selector and a buffer",
                                [&cli, io](Output& out) { runIo(*io, cli, out); });
  cli.addDeviceOptions(*ioCommand, io->plugin, io->connection);
  ioCommand
      ->add_option("--selector", io->selector,
                   "alarm-output (0), alarm-input (1), relay (2), light (3)")
      ->required();
  ioCommand->add_option("--bytes", io->bytes, "buffer content in hex (01 00 ff)");
  ioCommand->add_option("--length", io->length, "buffer length (default: the bytes, at least 4)")
      ->check(CLI::Range(0, 65536));

  auto sync = std::make_shared<TimeSyncOptions>();
  CLI::App* syncCommand =
      cli.add(cli.app(), "time-sync", "set the device clock to the PC's local time",
              [&cli, sync](Output& out) { runTimeSync(*sync, cli, out); });
  cli.addDeviceOptions(*syncCommand, sync->plugin, sync->connection);
}

}  // namespace qorv::host::cli
