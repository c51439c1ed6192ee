/*
 * Keeps a registry-like tree of keys and typed values in one text file per hive. A RegKey holds
 * only its hive, path and access, not the values, so each read parses the file afresh and sees
 * what other processes have stored. Changes go through a cycle of taking the hive's lock, loading,
 * editing the map in memory and storing the whole file. Most of them run through Modify, while
 * RegKey::Create does the same steps by hand. Setting and SetSetting sit on top and use one fixed
 * key of the current user's hive.
 */
#include "platform/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/fs.h"
#include "platform/root.h"
#include "platform/text.h"

namespace plat {
namespace {

// One hive file:
//   VAULTORY-REGISTRY 1
//   K <path>
//   S <name> <text> | D <name> <decimal> | B <name> <hex>
// fields separated by one tab; '%', tab, CR, LF and other control bytes in paths, names and
// texts are written as %XX.
constexpr const char* kMagic = "VAULTORY-REGISTRY 1";

enum class Type { String, Dword, Binary };

// For a Dword, data must hold exactly 4 bytes: Serialize and GetString copy that many without
// checking the size. Parse and SetDword, which make such values, both keep to this.
struct Value {
  std::string name;
  Type type = Type::String;
  std::string data;  // text, the DWORD's 4 bytes little-endian, or the raw bytes
};

// The hive is a flat map, so a key's place in the tree shows only in its path. Parents are
// separate entries, which AddWithParents creates.
struct Key {
  std::string path;                    // as created
  std::map<std::string, Value> values;  // by upper-cased name
};

using Hive_ = std::map<std::string, Key>;  // by upper-cased path

// Tab and LF separate fields and lines, so they must not appear raw: a tab becomes "%09" and '%'
// itself becomes "%25". Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable in the
// file.
std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed: without the cast a UTF-8 byte could compare as below 0x20, and the
    // shift below could give a negative index.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '%' || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses Escape: "%41" gives 4 * 16 + 1 = 65, 'A'. On false, out may hold the part decoded so
// far.
bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two digits must follow the '%'. In "%4" i + 2 is 2, equal to the size, so the text is
    // refused before s[i + 2] is read.
    if (i + 2 >= s.size()) return false;
    int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

std::string ToHex(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Takes digits of either case, two to a byte, so an odd length is refused. Empty input is valid
// and gives an empty binary value.
bool FromHex(std::string_view s, std::string& out) {
  out.clear();
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = HexDigit(s[i]), l = HexDigit(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
  }
  return true;
}

// Returns at least one field, even for an empty line, so f[0] in Parse exists. Empty fields are
// kept: a string value with no text still splits into three. The views point into the line and
// must not outlive it.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t t = line.find('\t', start);
    if (t == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, t - start));
    start = t + 1;
  }
}

// Parses a hive file; false when it is not one of ours or is damaged.
bool Parse(std::string_view text, Hive_& hive) {
  hive.clear();
  size_t pos = 0;
  bool first = true;
  Key* current = nullptr;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack its LF. pos then moves past the end of the text, which ends the loop.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (first) {
      if (line != kMagic) return false;
      first = false;
      continue;
    }
    if (line.empty()) continue;
    auto f = SplitTabs(line);
    if (f[0] == "K" && f.size() == 2) {
      std::string path;
      if (!Unescape(f[1], path)) return false;
      // A path that occurs twice, in any case, shares one entry: the values merge and the later
      // spelling stays.
      Key& k = hive[ToUpperAscii(path)];
      k.path = path;
      // Value lines belong to the last K line before them. The pointer stays good while more keys
      // are added because std::map does not move its elements.
      current = &k;
    } else if (f.size() == 3 && current != nullptr && (f[0] == "S" || f[0] == "D" || f[0] == "B")) {
      Value v;
      if (!Unescape(f[1], v.name)) return false;
      if (f[0] == "S") {
        v.type = Type::String;
        if (!Unescape(f[2], v.data)) return false;
      } else if (f[0] == "D") {
        v.type = Type::Dword;
        uint32_t d = 0;
        try {
          // std::stoul throws when the field has no number or one too large for unsigned long; the
          // handler turns that into a damaged file.
          d = static_cast<uint32_t>(std::stoul(std::string(f[2])));
        } catch (...) {
          return false;
        }
        v.data.assign(reinterpret_cast<const char*>(&d), 4);
      } else {
        v.type = Type::Binary;
        if (!FromHex(f[2], v.data)) return false;
      }
      current->values[ToUpperAscii(v.name)] = std::move(v);
    } else {
      return false;
    }
  }
  // A file of zero bytes counts as an empty hive; otherwise the first line had to match kMagic.
  return !first || text.empty();
}

// The maps are sorted by upper-cased name, so the same content gives the same bytes. A key without
// values still gets its K line and so survives a reload.
std::string Serialize(const Hive_& hive) {
  std::string out = std::string(kMagic) + "\n";
  for (const auto& [upper, key] : hive) {
    out += "K\t" + Escape(key.path) + "\n";
    for (const auto& [vu, v] : key.values) {
      switch (v.type) {
        case Type::String:
          out += "S\t" + Escape(v.name) + "\t" + Escape(v.data) + "\n";
          break;
        case Type::Dword: {
          uint32_t d = 0;
          std::memcpy(&d, v.data.data(), 4);
          out += "D\t" + Escape(v.name) + "\t" + std::to_string(d) + "\n";
          break;
        }
        case Type::Binary:
          out += "B\t" + Escape(v.name) + "\t" + ToHex(v.data) + "\n";
          break;
      }
    }
  }
  return out;
}

// "\\A\\\\B\\" -> "A\\B" (separators collapsed, no leading or trailing one).
std::string NormalizePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    // Empty parts are dropped here. A path of separators alone therefore becomes empty, which Open
    // takes as the hive root, while Create and DeleteKeyTree refuse it.
    if (end > start) {
      if (!out.empty()) out += '\\';
      out.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

const char* HiveFileName(Hive hive) {
  return hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

fs::path StoreDir() { return ConfigDir() / "registry"; }

// Loads the hive as it is on disk now (writes replace the file whole, so a read sees one
// version). False when the file exists but cannot be read or parsed.
bool Load(Hive hive, Hive_& out) {
  fs::path file = StoreDir() / HiveFileName(hive);
  auto bytes = ReadFileBytes(file);
  if (!bytes) {
    out.clear();
    // Only a hive that is not there reads as empty; one that cannot be reached is a failure.
    std::error_code ec;
    // The difference matters to writers: if an unreadable hive passed as empty, the next Store
    // would replace its content with almost nothing. A dangling link also counts as present, since
    // symlink_status does not follow it.
    return fs::symlink_status(file, ec).type() == fs::file_type::not_found;
  }
  return Parse(*bytes, out);
}

// Holds the hive's writer lock (between processes and threads) for a read-modify-write.
class WriteLock {
 public:
  explicit WriteLock(Hive hive) {
    fs::path dir = StoreDir();
    CreateFolderChain(dir);
    ::chmod(dir.c_str(), 0700);
    // The lock sits on a file of its own because the hive file is replaced at each write, and a
    // lock on the replaced file would not stop a writer that opens the new one.
    fd_ = ::open((dir / (std::string(HiveFileName(hive)) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // flock belongs to this open of the file, so two threads of one process exclude each other
      // too. For the same reason, taking the lock again for the same hive while holding it would
      // wait forever. A signal only restarts the wait.
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
          ::close(fd_);
          fd_ = -1;
          break;
        }
      }
    }
  }
  ~WriteLock() {
    // Closing the descriptor releases the lock. The lock file itself stays for the next writer.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool Store(Hive hive, const Hive_& h) {
  return WriteFileAtomic(StoreDir() / HiveFileName(hive), Serialize(h), 0600);
}

// Runs f on the hive under the writer lock and stores the result when f returns true.
template <typename F>
bool Modify(Hive hive, F&& f) {
  // Taken before Load, so no other writer can store between the read and the write and have its
  // change lost. f runs under this lock and must not call anything that locks the same hive.
  WriteLock lock(hive);
  if (!lock.ok()) return false;
  Hive_ h;
  if (!Load(hive, h)) return false;
  // A false from f leaves the file untouched and becomes the caller's result.
  if (!f(h)) return false;
  return Store(hive, h);
}

// Walks the path from the top: "A\B\C" visits "A", "A\B" and "A\B\C", adding those not there.
// Needs a normalised path that is not empty.
void AddWithParents(Hive_& h, const std::string& path) {
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string prefix = end == std::string::npos ? path : path.substr(0, end);
    std::string upper = ToUpperAscii(prefix);
    auto it = h.find(upper);
    if (it == h.end()) {
      // Keep the case of existing parents; new parts take the case given.
      std::string stored = prefix;
      size_t cut = prefix.rfind('\\');
      if (cut != std::string::npos) {
        auto parent = h.find(ToUpperAscii(prefix.substr(0, cut)));
        // With "Software" stored, adding "SOFTWARE\Vaultory" stores "Software\Vaultory". The
        // parent is found for each nested part because the round before found or added it.
        if (parent != h.end()) stored = parent->second.path + prefix.substr(cut);
      }
      h[upper].path = stored;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

struct RegKey::Impl {
  Hive hive;
  std::string path;   // normalised, case as stored
  std::string upper;  // lookup key
  bool writable = false;

  // Gives nullopt alike for an unreadable hive, a deleted key and an absent value. The result is a
  // copy, as the loaded hive ends with this call.
  std::optional<Value> Get(std::string_view name) const {
    Hive_ h;
    if (!Load(hive, h)) return std::nullopt;
    auto k = h.find(upper);
    if (k == h.end()) return std::nullopt;
    auto v = k->second.values.find(ToUpperAscii(name));
    if (v == k->second.values.end()) return std::nullopt;
    return v->second;
  }

  bool Set(std::string_view name, Type type, std::string data) {
    if (!writable) return false;
    return Modify(hive, [&](Hive_& h) {
      auto k = h.find(upper);
      if (k == h.end()) return false;  // the key was deleted meanwhile
      std::string un = ToUpperAscii(name);
      auto it = k->second.values.find(un);
      Value v;
      // An existing value keeps its first spelling: setting "PORT" over "Port" changes type and
      // data but not the name.
      v.name = it != k->second.values.end() ? it->second.name : std::string(name);
      v.type = type;
      v.data = std::move(data);
      k->second.values[un] = std::move(v);
      return true;
    });
  }
};

RegKey::RegKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegKey::~RegKey() = default;

std::unique_ptr<RegKey> RegKey::Open(Hive hive, std::string_view path, RegAccess access) {
  std::string norm = NormalizePath(path);
  Hive_ h;
  if (!Load(hive, h)) return nullptr;
  std::string upper = ToUpperAscii(norm);
  std::string stored;
  if (norm.empty()) {
    stored = "";
  } else {
    auto it = h.find(upper);
    if (it == h.end()) return nullptr;
    stored = it->second.path;
  }
  auto impl = std::make_unique<Impl>();
  impl->hive = hive;
  impl->path = stored;
  impl->upper = upper;
  impl->writable = access == RegAccess::ReadWrite;
  // The root can still be opened for reading, which lets SubKeyNames list the top-level keys.
  if (norm.empty() && impl->writable) return nullptr;  // the hive root holds no values here
  return std::unique_ptr<RegKey>(new RegKey(std::move(impl)));
}

// Lookup and adding happen under one lock, so two processes creating the same key cannot overwrite
// each other's hive. Modify does not fit here, as it would store the file even when the key is
// already there.
std::unique_ptr<RegKey> RegKey::Create(Hive hive, std::string_view path) {
  std::string norm = NormalizePath(path);
  if (norm.empty()) return nullptr;
  std::string stored;
  {
    // A key that is there is opened as it stands: the hive is written only to add one.
    WriteLock lock(hive);
    if (!lock.ok()) return nullptr;
    Hive_ h;
    if (!Load(hive, h)) return nullptr;
    auto it = h.find(ToUpperAscii(norm));
    if (it != h.end()) {
      stored = it->second.path;
    } else {
      AddWithParents(h, norm);
      stored = h[ToUpperAscii(norm)].path;
      if (!Store(hive, h)) return nullptr;
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->hive = hive;
  impl->path = stored;
  impl->upper = ToUpperAscii(norm);
  impl->writable = true;
  return std::unique_ptr<RegKey>(new RegKey(std::move(impl)));
}

// A DWORD comes back as decimal text; binary data comes back as its raw bytes.
std::optional<std::string> RegKey::GetString(std::string_view name) const {
  auto v = impl_->Get(name);
  if (!v) return std::nullopt;
  if (v->type == Type::Dword) {
    uint32_t d = 0;
    std::memcpy(&d, v->data.data(), 4);
    return std::to_string(d);
  }
  return v->data;
}

std::optional<uint32_t> RegKey::GetDword(std::string_view name) const {
  auto v = impl_->Get(name);
  // Binary data of exactly 4 bytes is accepted as a number too; a string is refused even when it
  // is 4 bytes long.
  if (!v || v->data.size() != 4 || v->type == Type::String) return std::nullopt;
  uint32_t d = 0;
  std::memcpy(&d, v->data.data(), 4);
  return d;
}

// Does not check the type: a string gives its text bytes and a DWORD its 4 bytes.
std::optional<std::string> RegKey::GetBinary(std::string_view name) const {
  auto v = impl_->Get(name);
  if (!v) return std::nullopt;
  return v->data;
}

bool RegKey::SetString(std::string_view name, std::string_view value) {
  return impl_->Set(name, Type::String, std::string(value));
}

bool RegKey::SetDword(std::string_view name, uint32_t value) {
  return impl_->Set(name, Type::Dword, std::string(reinterpret_cast<const char*>(&value), 4));
}

bool RegKey::SetBinary(std::string_view name, std::string_view bytes) {
  return impl_->Set(name, Type::Binary, std::string(bytes));
}

bool RegKey::DeleteValue(std::string_view name) {
  if (!impl_->writable) return false;
  return Modify(impl_->hive, [&](Hive_& h) {
    auto k = h.find(impl_->upper);
    if (k == h.end()) return false;
    // When no such value exists, erase gives 0, so the call returns false and the hive is not
    // rewritten.
    return k->second.values.erase(ToUpperAscii(name)) > 0;
  });
}

// Lists direct children only. For "A" the prefix is "A\": "A\B" gives "B", while "A\B\C" is
// skipped for its further separator. The list comes out in upper-cased order and is empty when the
// hive cannot be loaded.
std::vector<std::string> RegKey::SubKeyNames() const {
  std::vector<std::string> out;
  Hive_ h;
  if (!Load(impl_->hive, h)) return out;
  std::string prefix = impl_->upper.empty() ? "" : impl_->upper + "\\";
  for (const auto& [upper, key] : h) {
    if (upper.size() <= prefix.size() || upper.compare(0, prefix.size(), prefix) != 0) continue;
    if (upper.find('\\', prefix.size()) != std::string::npos) continue;
    // Cutting the stored path by the length of the upper-cased prefix works because changing ASCII
    // case keeps the length.
    out.push_back(key.path.substr(prefix.size()));
  }
  return out;
}

std::vector<std::string> RegKey::ValueNames() const {
  std::vector<std::string> out;
  Hive_ h;
  if (!Load(impl_->hive, h)) return out;
  auto k = h.find(impl_->upper);
  if (k == h.end()) return out;
  for (const auto& [u, v] : k->second.values) out.push_back(v.name);
  return out;
}

const std::string& RegKey::Path() const { return impl_->path; }
bool RegKey::Writable() const { return impl_->writable; }

bool DeleteKeyTree(Hive hive, std::string_view path) {
  std::string upper = ToUpperAscii(NormalizePath(path));
  // An empty path would mean the whole hive, so it is refused.
  if (upper.empty()) return false;
  return Modify(hive, [&](Hive_& h) {
    // The separator keeps siblings apart: deleting "A" removes "A\B" but not "AB".
    std::string prefix = upper + "\\";
    for (auto it = h.begin(); it != h.end();) {
      if (it->first == upper || it->first.compare(0, prefix.size(), prefix) == 0) {
        it = h.erase(it);
      } else {
        ++it;
      }
    }
    // True even when nothing matched, since the key is then gone as asked. Handles still open on a
    // deleted key find no values, and their writes fail until the key is created again.
    return true;
  });
}

namespace {
constexpr const char* kSettingsKey = "SOFTWARE\\Vaultory\\Settings";
}

// The key is opened on each call, so a changed setting takes effect without a restart. A value
// stored as empty text still wins over the default; a DWORD is returned as decimal text.
std::string Setting(std::string_view name, std::string_view defaultValue) {
  auto key = RegKey::Open(Hive::CurrentUser, kSettingsKey);
  if (!key) return std::string(defaultValue);
  auto v = key->GetString(name);
  return v ? *v : std::string(defaultValue);
}

bool SetSetting(std::string_view name, std::string_view value) {
  auto key = RegKey::Create(Hive::CurrentUser, kSettingsKey);
  // Create and SetString lock the hive separately. If the key is deleted between them, SetString
  // returns false.
  return key && key->SetString(name, value);
}

}  // namespace plat
