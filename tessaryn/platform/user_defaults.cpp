// The defaults file holds one JSON object; each key maps to a one-member object whose name
// says the type ({"flag": {"bool": true}}), so that typed reads stay exact across a reopen and
// binary data can sit beside text. Entries of a type this code does not know are kept as
// they are.
#include "tessaryn/platform/user_defaults.h"

#include <cmath>
#include <functional>
#include <map>

#include "tessaryn/platform/base64.h"
#include "tessaryn/platform/files.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kDomain[] = "platform.UserDefaults";
constexpr std::int64_t kCorruptFile = 1;

// Refuses what the JSON writer would throw on (text that is not UTF-8) before it enters the
// store, so that no later write can fail on it.
bool isWritable(const json& value) {
  try {
    (void)value.dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// The JSON writer would turn these values into null, so they are kept as strings that
// decodeDouble() maps back: negative infinity is stored as "-inf" and read as -HUGE_VAL.
json encodeDouble(double value) {
  // JSON has no NaN or infinity.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return value;
}

// Accepts whole numbers too, so a file holding 3 reads as 3.0. Text other than the three names
// encodeDouble() writes gives no value.
std::optional<double> decodeDouble(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value == "nan") return std::nan("");
  if (value == "inf") return HUGE_VAL;
  if (value == "-inf") return -HUGE_VAL;
  return std::nullopt;
}

NSError fileError(std::string_view what, const fs::path& file, std::error_code error) {
  return NSError{kDomain, error.value(),
                 std::string(what) + " " + file.string() + ": " + error.message()};
}

// Keeps one live store per path, so that two handles cannot each hold their own values and
// overwrite the other's changes. The map holds weak pointers: once the last handle goes, the next
// call reads the file again.
std::shared_ptr<UserDefaults> shared(const std::optional<fs::path>& file,
                                     const std::function<std::shared_ptr<UserDefaults>()>& make) {
  // Without a path there is nothing to share by, so each call makes a separate in-memory store.
  if (!file) return make();
  static std::mutex mutex;
  // Allocated and not deleted, so the map outlives static destruction at exit.
  static auto* open = new std::map<fs::path, std::weak_ptr<UserDefaults>>();
  // Held while make() loads the file too, so two threads opening the same path do not build two
  // stores.
  std::lock_guard lock(mutex);
  // Expired entries must go before the lookup: emplace() does not replace an existing key, so a
  // dead entry would block the new store from being recorded.
  std::erase_if(*open, [](const auto& item) { return item.second.expired(); });
  if (auto found = open->find(*file); found != open->end()) return found->second.lock();
  auto defaults = make();
  open->emplace(*file, defaults);
  return defaults;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::optional<fs::path> file;
  if (auto root = homeDirectory()) file = *root / "Preferences" / "standard.json";
  return shared(file, [&file] { return std::make_shared<UserDefaults>(Private{}, file); });
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view suiteName) {
  auto container = containerURL(suiteName);
  if (!container) return nullptr;
  std::optional<fs::path> file =
      *container / "Library" / "Preferences" / (std::string(suiteName) + ".json");
  return shared(file, [&file] { return std::make_shared<UserDefaults>(Private{}, file); });
}

UserDefaults::UserDefaults(Private, std::optional<fs::path> file) : file_(std::move(file)) {
  // Runs without mutex_, since no other thread can have the object during construction.
  load();
}

void UserDefaults::load() {
  if (!file_) return;
  std::error_code error;
  // What a write cut off by a kill left beside the file goes when the file is next opened,
  // under the folder's lock that every write holds.
  if (std::filesystem::is_directory(file_->parent_path(), error)) {
    const FolderLock lock(file_->parent_path());
    // Without the lock another process may be in the middle of a write, so its temporary file is
    // left alone.
    if (lock.locked()) removeStaleTemporaries(*file_);
  }
  auto text = readFile(*file_, error);
  if (!text) {
    // A missing file is the normal first run: the store starts empty and no error is recorded.
    if (error != std::errc::no_such_file_or_directory) {
      loadError_ = fileError("Cannot read", *file_, error);
    }
    return;
  }
  // With exceptions off, bad syntax yields a discarded value, which is not an object; broken text
  // and valid JSON such as [1] therefore take the same error path, and values_ stays an empty
  // object.
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    loadError_ = NSError{kDomain, kCorruptFile, "Not a defaults file: " + file_->string()};
    return;
  }
  values_ = std::move(parsed);
}

// The caller holds mutex_. The whole object is written each time, so one success also saves
// changes whose earlier writes failed.
void UserDefaults::writeLocked() {
  if (!file_) {
    // Marked dirty so that synchronize() reports false after a change that has nowhere to go.
    dirty_ = true;
    return;
  }
  std::error_code error = createOwnerOnlyDirectory(file_->parent_path());
  if (!error) {
    const FolderLock lock(file_->parent_path());
    // The EIO fallback matters when the lock fails with errno at 0: a zero code would count as
    // success and clear dirty_.
    error = lock.locked() ? writeFileAtomically(*file_, values_.dump(2) + "\n")
                          : std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
  dirty_ = static_cast<bool>(error);
  if (error) {
    writeError_ = fileError("Cannot write", *file_, error);
  } else {
    writeError_.reset();
  }
}

// Checks key and entry before taking the lock or touching values_. The result tells only whether
// the value was accepted; a failed write shows in dirty_ and writeError_.
bool UserDefaults::store(std::string_view key, json entry) {
  if (!isWritable(json(key)) || !isWritable(entry)) return false;
  std::lock_guard lock(mutex_);
  // Replaces the whole inner object, so a key set here has one type: 3 followed by true leaves
  // {"bool": true}, with no "integer" beside it.
  values_[std::string(key)] = std::move(entry);
  writeLocked();
  return true;
}

// The caller holds mutex_ and must finish with the pointer before releasing it, as it points into
// values_.
const json* UserDefaults::entry(std::string_view key, const char* type) const {
  auto found = values_.find(key);
  if (found == values_.end() || !found->is_object()) return nullptr;
  auto value = found->find(type);
  return value == found->end() ? nullptr : &*value;
}

bool UserDefaults::set(std::string_view key, bool value) {
  // The nested braces make a one-member object, because the JSON library reads a list of
  // string-first pairs as an object.
  return store(key, {{"bool", value}});
}

bool UserDefaults::setInteger(std::string_view key, std::int64_t value) {
  return store(key, {{"integer", value}});
}

bool UserDefaults::set(std::string_view key, double value) {
  return store(key, {{"double", encodeDouble(value)}});
}

bool UserDefaults::set(std::string_view key, std::string_view value) {
  return store(key, {{"string", value}});
}

// Without this overload a string literal would pick the bool setter, as pointer to bool is a
// built-in conversion and is preferred over building a string_view.
bool UserDefaults::set(std::string_view key, const char* value) {
  if (value == nullptr) return false;
  return set(key, std::string_view(value));
}

bool UserDefaults::set(std::string_view key, const std::vector<std::string>& value) {
  return store(key, {{"strings", value}});
}

bool UserDefaults::set(std::string_view key, const std::vector<std::uint8_t>& data) {
  return store(key, {{"data", base64Encode(data)}});
}

bool UserDefaults::setJSON(std::string_view key, const json& value) {
  return store(key, {{"json", value}});
}

std::optional<bool> UserDefaults::getBool(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const json* value = entry(key, "bool");
  // The file may hold another kind of value under "bool", such as 1, on which get() would throw.
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::int64_t> UserDefaults::getInteger(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const json* value = entry(key, "integer");
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Above the int64 range the JSON reader keeps an unsigned number.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    // 9223372036854775808, one past the maximum, would otherwise come back as a negative number.
    // Smaller unsigned values pass, since the reader makes every non-negative integer unsigned.
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

std::optional<double> UserDefaults::getDouble(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // A "double" entry settles the result even if it cannot be decoded; "integer" is tried only when
  // there is none. Integers beyond 2^53 may be rounded.
  if (const json* value = entry(key, "double")) return decodeDouble(*value);
  const json* value = entry(key, "integer");
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string> UserDefaults::getString(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const json* value = entry(key, "string");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::vector<std::string>> UserDefaults::getStringArray(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const json* value = entry(key, "strings");
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> strings;
  for (const json& item : *value) {
    // One item that is not text voids the whole array, so callers do not get a shortened list.
    if (!item.is_string()) return std::nullopt;
    strings.push_back(item.get<std::string>());
  }
  return strings;
}

std::optional<std::vector<std::uint8_t>> UserDefaults::getData(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const json* value = entry(key, "data");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return base64Decode(value->get_ref<const std::string&>());
}

std::optional<json> UserDefaults::getJSON(std::string_view key) const {
  std::lock_guard lock(mutex_);
  for (const char* type : {"json", "bool", "integer", "string", "strings"}) {
    if (const json* value = entry(key, type)) return *value;
  }
  // Handled apart from the loop because a stored "nan" would otherwise be returned as text. 2.5
  // comes back as a number, infinity as no value.
  if (const json* value = entry(key, "double")) {
    if (auto number = decodeDouble(*value); number && std::isfinite(*number)) return *number;
  }
  return std::nullopt;
}

bool UserDefaults::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return values_.contains(key);
}

void UserDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  // An absent key causes no disk write.
  if (found == values_.end()) return;
  values_.erase(found);
  writeLocked();
}

bool UserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  if (dirty_) writeLocked();
  return !dirty_;
}

std::optional<NSError> UserDefaults::loadError() const {
  std::lock_guard lock(mutex_);
  // Set only while opening, so it remains after a later write has replaced the file.
  return loadError_;
}

std::optional<NSError> UserDefaults::lastWriteError() const {
  std::lock_guard lock(mutex_);
  return writeError_;
}

}  // namespace tessaryn::platform
