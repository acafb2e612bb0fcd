/*
 * Keeps JSON files as shared in-memory objects and writes them back whole. A core hands out one
 * Store per name, which serves reads and changes from memory until reload() or save() goes to
 * disk. reload() records, beside the contents, a digest of the bytes, the key that opened them and
 * the reason they could not be read; save() uses these to choose the sealing key and to decide
 * whether the old file is renamed first. Openings that need a key queue in KeyWait until
 * keys_arrived() passes them to open().
 */
#include "platform/ext/store_core.h"

#include <sodium.h>

#include <utility>

#include "platform/ext/store_crypto.h"

namespace platform {
namespace {

// The JSON object in `text`, or nullopt with the reason in `why`.
std::optional<Json> parse_object(std::string_view text, std::string& why) {
  Json parsed;
  // Valid JSON that is an array, a number or null is refused too, since Store looks its data up by
  // key.
  if (parse_json(text, parsed) && parsed.is_object()) return parsed;
  why = "does not hold a JSON object";
  return std::nullopt;
}

}  // namespace

Store::Store(std::filesystem::path file, std::shared_ptr<const StoreIo> io,
             std::shared_ptr<StoreKeys> keys)
    : file_(std::move(file)), io_(std::move(io)), keys_(std::move(keys)) {}

std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  // A missing key gives nullopt, while a key stored with JSON null gives a present null value. The
  // value is copied under the lock, so later changes to the store do not touch it.
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, Json value) {
  std::lock_guard lock(mu_);
  data_[key] = std::move(value);
}

bool Store::has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return data_.contains(key);
}

bool Store::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  return data_.erase(key) > 0;
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

Json Store::values() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& v : data_) out.push_back(v);
  return out;
}

Json Store::entries() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (auto it = data_.begin(); it != data_.end(); ++it)
    out.push_back(Json::array({it.key(), it.value()}));
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

void Store::clear() {
  std::lock_guard lock(mu_);
  // An empty object, not null: it is saved as {}, which parse_object accepts on the next reload,
  // whereas null would be refused.
  data_ = Json::object();
}

void Store::reset() { clear(); }

Store::Digest Store::digest(std::string_view bytes) {
  Digest d{};
  // Unkeyed BLAKE2b over the raw file bytes, sealed or clear. Comparing contents means that a
  // rewrite with identical bytes counts as no change.
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return d;
}

std::optional<Json> Store::decode(std::string_view bytes, std::string& why,
                                  std::shared_ptr<const StoreKey>* opened_by) const {
  // Without keys_, sealed bytes go to the JSON parser, which refuses their leading NUL, so the
  // file counts as unreadable.
  if (keys_ && looks_sealed(bytes)) {
    for (const auto& key : keys_->keys()) {
      // The file name is authenticated with the contents, so it must be the same string that
      // save() passes to seal().
      if (auto plain = open_sealed(*key, file_.filename().string(), bytes)) {
        // Set before parsing: a file that decrypts but holds no JSON object still reports its key,
        // and the next save seals with that one.
        if (opened_by) *opened_by = key;
        return parse_object(plain->view(), why);
      }
    }
    why = "could not be decrypted";
    return std::nullopt;
  }
  // Clear text: a plain store file, or an encrypted one written before it was encrypted.
  return parse_object(bytes, why);
}

Result<void> Store::reload() {
  auto read = read_store_file(file_);
  if (!read) return read.error();
  Json next = Json::object();
  std::optional<std::string> unreadable;
  std::shared_ptr<const StoreKey> opened_by;
  std::optional<Digest> seen;
  // A missing or empty file leaves seen and unreadable unset, so a later save has nothing to keep
  // aside on its account.
  if (*read && !(*read)->empty()) {
    const std::string_view bytes = (*read)->view();
    seen = digest(bytes);
    std::string why;
    if (auto parsed = decode(bytes, why, &opened_by))
      next = std::move(*parsed);
    else
      unreadable = std::move(why);
  }
  // Taken only after reading and decoding, so the early error return leaves the old state whole.
  // The four fields describe one reading and must change together.
  std::lock_guard lock(mu_);
  data_ = std::move(next);
  sealed_with_ = std::move(opened_by);
  unreadable_ = std::move(unreadable);
  on_disk_ = seen;
  return {};
}

Result<void> Store::save() {
  // Held for the whole save and taken before mu_. Code that holds mu_ must not wait for save_mu_,
  // or two threads could block each other.
  std::lock_guard order(save_mu_);
  SecretBytes text;
  std::optional<std::string> unreadable;
  std::shared_ptr<const StoreKey> key;
  std::optional<Digest> ours;
  {
    std::lock_guard lock(mu_);
    // The replace handler turns invalid UTF-8 in a value into U+FFFD; the default handler would
    // throw. mu_ is released after this snapshot, so other threads can use the store during the
    // disk work, and what they change then waits for another save.
    text.str() = data_.dump(2, ' ', false, Json::error_handler_t::replace);
    unreadable = unreadable_;
    key = sealed_with_;
    ours = on_disk_;
  }
  // No key is recorded when the last reading found the file missing, empty, in clear text or
  // impossible to decrypt.
  if (keys_ && !key) {
    // Before anything moves: a save that cannot seal leaves the file as it was.
    auto sealing = keys_->sealing_key();
    if (!sealing)
      return make_error(
          sealing.error().category,
          file_.filename().string() + " cannot be sealed: " + sealing.error().message);
    key = *sealing;
  }
  if (auto r = ensure_private_directory(file_.parent_path()); !r) return r.error();
  // What lies there now: what this store read or wrote last, whose state is known, or what
  // another writer put there since, which is looked at afresh.
  auto read = read_store_file(file_);
  if (!read) return read.error();
  if (!*read || (*read)->empty()) {
    unreadable.reset();  // nothing there to lose
  } else if (const std::string_view bytes = (*read)->view(); digest(bytes) != ours) {
    std::string why;
    // The recorded reason belonged to other bytes, so it is dropped and these are judged afresh. A
    // digest also differs from an unset ours, so a file that appeared after a reading found none
    // is checked here. No opened_by is passed: the key chosen above stays.
    unreadable.reset();
    if (!decode(bytes, why)) unreadable = std::move(why);
  }
  if (unreadable) {
    // What could not be read is kept before the new contents replace it.
    const std::string name = file_.filename().string();
    auto aside = keep_aside(file_);
    if (!aside)
      return make_error(aside.error().category,
                        name + " " + *unreadable + "; " + aside.error().message);
    if (*aside)
      store_diagnostic(io_->diagnostics, name + " " + *unreadable + "; kept it aside as " +
                                             (*aside)->filename().string() +
                                             " before saving over it");
  }
  std::string sealed;
  if (key) {
    sealed = seal(*key, file_.filename().string(), text.view());
    text.wipe();
  }
  // A view into sealed or text; both outlive its last use, the digest below.
  const std::string_view bytes = key ? std::string_view(sealed) : text.view();
  // A failed write returns before the recorded state changes. If the old file was already moved
  // aside, the next save finds nothing at the path and drops the stale reason.
  if (auto r = write_file_atomically(file_, bytes, io_->hooks); !r) return r.error();
  std::lock_guard lock(mu_);
  sealed_with_ = std::move(key);
  unreadable_.reset();
  on_disk_ = bytes.empty() ? std::nullopt : std::optional(digest(bytes));
  return {};
}

Json Store::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

// The openings that wait for the key. The core owns it; the key fetch holds it weakly, so a fetch
// that answers after the core has gone reaches nothing.
struct StoreCore::KeyWait {
  explicit KeyWait(StoreCore* c) : core(c) {}
  StoreCore* core;
  bool fetching = false;
  // In order of arrival; the same name may appear more than once, and later entries then get the
  // store that the first one opened.
  std::vector<std::pair<std::string, std::function<void(Result<std::shared_ptr<Store>>)>>> waiters;
};

StoreCore::StoreCore() : wait_(std::make_shared<KeyWait>(this)) {}
StoreCore::StoreCore(std::filesystem::path dir)
    : dir_(std::move(dir)), wait_(std::make_shared<KeyWait>(this)) {}
// Releasing wait_ makes the weak pointer of a pending fetch expire; openings still queued are
// dropped without their callbacks being run.
StoreCore::~StoreCore() = default;

void StoreCore::set_directory(std::filesystem::path dir) {
  std::lock_guard lock(mu_);
  if (dir_.empty()) dir_ = std::move(dir);
}

std::filesystem::path StoreCore::directory() const {
  std::lock_guard lock(mu_);
  return dir_;
}

void StoreCore::set_encryption(std::set<std::string, std::less<>> files,
                               std::shared_ptr<StoreKeySource> keys) {
  std::lock_guard lock(mu_);
  encrypted_ = std::move(files);
  key_source_ = std::move(keys);
}

bool StoreCore::encrypted(std::string_view name) const {
  std::lock_guard lock(mu_);
  return encrypted_.contains(name);
}

std::optional<std::string> StoreCore::name_problem(std::string_view name) {
  // The search for ".." covers the whole name, so "a..b" is refused as well as "..".
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return "invalid store file name";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // C1 controls are two bytes in UTF-8, c2 80 to c2 9f. So c2 85 is refused, while c2 a0 (a
    // no-break space) and c3 a9 (é) pass.
    const bool c1 = c == 0xc2 && i + 1 < name.size() &&
                    static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c1) return "invalid store file name: it holds a control character";
  }
  if (name.size() > kMaxNameBytes)
    return "invalid store file name: longer than " + std::to_string(kMaxNameBytes) + " bytes";
  return std::nullopt;
}

Result<std::shared_ptr<Store>> StoreCore::open(std::string_view name) {
  if (auto problem = name_problem(name)) return make_error("store", std::move(*problem));
  // Held through the disk read, so two threads opening the same name cannot each create a store.
  std::lock_guard lock(mu_);
  if (dir_.empty()) return make_error("store", "the store directory is not set");
  // Looked up before the key check, so a store that is already open is returned whatever the state
  // of the keys.
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  std::shared_ptr<StoreKeys> keys;
  if (encrypted_.contains(name)) {
    if (!keys_) return make_error("store", "the key of " + std::string(name) + " is not ready");
    keys = keys_;
  }
  auto store = std::make_shared<Store>(dir_ / std::string(name), io_, std::move(keys));
  if (auto r = store->reload(); !r) return r.error();
  // Reached only after a successful reload; a failed opening is not remembered, and the next call
  // reads the disk again.
  stores_.emplace(std::string(name), store);
  return store;
}

void StoreCore::open_async(std::string_view name,
                           std::function<void(Result<std::shared_ptr<Store>>)> done) {
  std::shared_ptr<StoreKeySource> fetch_from;
  bool waits = false;
  {
    std::lock_guard lock(mu_);
    // Reads encrypted_ directly because encrypted() would lock mu_ a second time. An invalid name
    // does not wait: open() reports it at once.
    waits = valid_name(name) && encrypted_.contains(name) && !keys_ && !stores_.contains(name);
    if (waits) {
      wait_->waiters.emplace_back(std::string(name), std::move(done));
      if (wait_->fetching) return;  // one fetch serves every waiting opening
      wait_->fetching = true;
      fetch_from = key_source_;
    }
  }
  if (!waits) {
    done(open(name));
    return;
  }
  if (!fetch_from) {
    keys_arrived(make_error("store", "no key source is configured"));
    return;
  }
  // Called with mu_ released, because a source that answers immediately enters keys_arrived(),
  // which locks it.
  fetch_from->fetch(
      [wait = std::weak_ptr<KeyWait>(wait_)](Result<std::shared_ptr<StoreKeys>> keys) {
        if (auto w = wait.lock()) w->core->keys_arrived(std::move(keys));
      });
}

void StoreCore::keys_arrived(Result<std::shared_ptr<StoreKeys>> keys) {
  decltype(KeyWait::waiters) waiters;
  {
    std::lock_guard lock(mu_);
    wait_->fetching = false;
    if (keys && *keys) keys_ = *keys;
    // The queue is emptied before callbacks run, and they run unlocked: open() takes mu_, and a
    // callback may call open_async() again. After a failure keys_ stays null and fetching is
    // false, so that call starts a new fetch.
    waiters.swap(wait_->waiters);
  }
  for (auto& [name, done] : waiters) {
    if (!keys)
      done(
          make_error("store", "the key of " + name + " is not available: " + keys.error().message));
    else if (!*keys)
      done(make_error("store", "the key of " + name + " is not available"));
    else
      done(open(name));
  }
}

std::shared_ptr<Store> StoreCore::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = stores_.find(name);
  return it == stores_.end() ? nullptr : it->second;
}

void StoreCore::set_write_hooks(AtomicWriteHooks hooks) {
  std::lock_guard lock(mu_);
  // Copied and swapped, not edited in place: stores already open share the old object and may be
  // reading it without this lock.
  auto io = std::make_shared<StoreIo>(*io_);
  io->hooks = std::move(hooks);
  io_ = std::move(io);
}

void StoreCore::set_diagnostics(StoreDiagnostics diagnostics) {
  std::lock_guard lock(mu_);
  auto io = std::make_shared<StoreIo>(*io_);
  io->diagnostics = std::move(diagnostics);
  io_ = std::move(io);
}

StoreDiagnostics StoreCore::diagnostics() const {
  std::lock_guard lock(mu_);
  return io_->diagnostics;
}

}  // namespace platform
