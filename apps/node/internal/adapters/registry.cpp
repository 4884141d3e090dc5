/*
 * Holds adapters in a map by instance key, beside a vector of the keys in the order they first
 * arrived. Registration writes both together, and the walks go along the vector and look each key
 * up in the map without checking the result, so a key in the vector must also be in the map.
 * Starting and handing out the conversation store run forwards, stopping runs backwards, and the
 * optional interfaces are found by a cast that passes over adapters lacking them.
 */
#include "apps/node/internal/adapters/registry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <utility>

#include "packages/base/text.h"

namespace vumo::adapters {

void Registry::Register(AdapterPtr adapter) {
  // Checked here as well as in RegisterKeyed, because Name() is called on the pointer first.
  if (!adapter) throw std::invalid_argument("adapters: register: nil adapter");
  std::string name = adapter->Name();
  RegisterKeyed(name, name, std::move(adapter));
}

void Registry::RegisterKeyed(std::string key, std::string type_name, AdapterPtr adapter) {
  if (!adapter) throw std::invalid_argument("adapters: register: nil adapter");
  if (key.empty()) key = type_name;
  // `key` is copied into the map so that it is still whole for the push below. On a replacement
  // `inserted` is false and the vector is left alone, which keeps each key in it once and makes
  // its length the number of adapters.
  auto [it, inserted] = entries_.insert_or_assign(key, entry{std::move(type_name), adapter});
  if (inserted) order_.push_back(std::move(key));
}

AdapterPtr Registry::Get(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.adapter;
}

Result<AdapterPtr> Registry::Lookup(std::string_view name) const {
  if (auto it = entries_.find(name); it != entries_.end()) return it->second.adapter;
  // Views into the strings of order_, which this const method leaves unchanged.
  std::vector<std::string_view> matches;
  for (const std::string& key : order_) {
    if (entries_.find(key)->second.type_name == name) matches.push_back(key);
  }
  if (matches.size() == 1) return entries_.find(matches.front())->second.adapter;
  if (matches.size() > 1) {
    return Errorf("adapter {} is ambiguous: matches instance keys [{}]; use an instance key",
                  Quote(name), fmt::join(matches, " "));
  }
  return Errorf("adapter {} not found", Quote(name));
}

AdapterPtr Registry::MustGet(std::string_view name) const {
  Result<AdapterPtr> adapter = Lookup(name);
  if (!adapter.ok()) throw std::logic_error(fmt::format("adapter {} not registered", Quote(name)));
  return std::move(adapter).value();
}

std::vector<AdapterPtr> Registry::All() const {
  std::vector<AdapterPtr> all;
  all.reserve(order_.size());
  for (const std::string& key : order_) all.push_back(entries_.find(key)->second.adapter);
  return all;
}

Error Registry::KeepConversations(const Context& ctx,
                                  std::shared_ptr<runtime::ConversationStore> store) {
  for (const std::string& key : order_) {
    auto* keeper =
        dynamic_cast<runtime::ConversationKeeper*>(entries_.find(key)->second.adapter.get());
    if (!keeper) continue;
    if (Error err = keeper->KeepConversations(ctx, store, key)) {
      return Wrapf(err, "adapter {}: {}", Quote(key), err.message());
    }
  }
  return {};
}

Error Registry::Start(const Context& ctx) {
  // An adapter enters this list only after its Start succeeded, so the one that failed is not
  // stopped: if the third fails, the second and then the first are undone.
  std::vector<LifecycleAdapter*> started;
  for (const std::string& key : order_) {
    auto* lifecycle = dynamic_cast<LifecycleAdapter*>(entries_.find(key)->second.adapter.get());
    if (!lifecycle) continue;
    if (Error err = lifecycle->Start(ctx); err) {
      // Undo with a context of its own: the caller's may be what just ended.
      for (auto it = started.rbegin(); it != started.rend(); ++it) {
        (void)(*it)->Stop(Context::Background());
      }
      return Wrapf(err, "adapter {} start: {}", Quote(key), err.message());
    }
    started.push_back(lifecycle);
  }
  return {};
}

Error Registry::Stop(const Context& ctx) {
  Error first;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    auto* lifecycle = dynamic_cast<LifecycleAdapter*>(entries_.find(*it)->second.adapter.get());
    if (!lifecycle) continue;
    // Stop runs before `first` is looked at, so an earlier failure doesn't keep later adapters
    // from being stopped.
    if (Error err = lifecycle->Stop(ctx); err && first.ok()) {
      first = Wrapf(err, "adapter {} stop: {}", Quote(*it), err.message());
    }
  }
  return first;
}

}  // namespace vumo::adapters
