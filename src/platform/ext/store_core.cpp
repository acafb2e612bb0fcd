#include "platform/ext/store_core.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace platform {

Store::Store(std::filesystem::path file, std::shared_ptr<const AtomicWriteHooks> hooks)
    : file_(std::move(file)), hooks_(std::move(hooks)) {}

std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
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
  data_ = Json::object();
}

void Store::reset() { clear(); }

Result<void> Store::reload() {
  Json next = Json::object();
  std::error_code ec;
  if (std::filesystem::exists(file_, ec)) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return make_error("io", "cannot open " + file_.filename().string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return make_error("io", "cannot read " + file_.filename().string());
    Json parsed;
    if (parse_json(text, parsed) && parsed.is_object()) next = std::move(parsed);
  }
  std::lock_guard lock(mu_);
  data_ = std::move(next);
  return {};
}

Result<void> Store::save() {
  std::lock_guard order(save_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = data_.dump(2, ' ', false, Json::error_handler_t::replace);
  }
  if (auto r = ensure_private_directory(file_.parent_path()); !r) return r.error();
  return write_file_atomically(file_, text, *hooks_);
}

Json Store::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

void StoreCore::set_directory(std::filesystem::path dir) {
  std::lock_guard lock(mu_);
  if (dir_.empty()) dir_ = std::move(dir);
}

std::filesystem::path StoreCore::directory() const {
  std::lock_guard lock(mu_);
  return dir_;
}

bool StoreCore::valid_name(std::string_view name) {
  if (name.empty() || name == ".") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return true;
}

Result<std::shared_ptr<Store>> StoreCore::open(std::string_view name) {
  if (!valid_name(name)) return make_error("store", "invalid store file name");
  std::lock_guard lock(mu_);
  if (dir_.empty()) return make_error("store", "the store directory is not set");
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  auto store = std::make_shared<Store>(dir_ / std::string(name), hooks_);
  if (auto r = store->reload(); !r) return r.error();
  stores_.emplace(std::string(name), store);
  return store;
}

std::shared_ptr<Store> StoreCore::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = stores_.find(name);
  return it == stores_.end() ? nullptr : it->second;
}

void StoreCore::set_write_hooks(AtomicWriteHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::make_shared<const AtomicWriteHooks>(std::move(hooks));
}

}  // namespace platform
