// The parsed argument record: a flat map of named values plus the handler
// slots filled in by the parser.
//
// Values are stored type-erased (std::any) because option types are defined
// by the modules that own them (locations, compression settings,
// patterns). A name that is absent was not given and has no default.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn {

class Args {
 public:
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  void set(const std::string& name, std::any value) { values_[name] = std::move(value); }
  void erase(const std::string& name) { values_.erase(name); }

  // The value as T; throws std::logic_error if absent or of another type
  // (both are programming errors: the parser defines every name it hands out).
  template <typename T>
  const T& get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw std::logic_error("argument " + name + " is not set");
    const T* p = std::any_cast<T>(&it->second);
    if (!p) throw std::logic_error("argument " + name + " has another type");
    return *p;
  }
  template <typename T>
  T* get_ptr(const std::string& name) {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <typename T>
  std::optional<T> get_opt(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    const T* p = std::any_cast<T>(&it->second);
    if (!p) return std::nullopt;
    return *p;
  }
  template <typename T>
  T get_or(const std::string& name, T fallback) const {
    auto v = get_opt<T>(name);
    return v ? *v : fallback;
  }
  // A boolean flag; absent counts as false.
  bool flag(const std::string& name) const { return get_or<bool>(name, false); }

  const std::map<std::string, std::any>& values() const { return values_; }

 private:
  std::map<std::string, std::any> values_;
};

}  // namespace vorn
