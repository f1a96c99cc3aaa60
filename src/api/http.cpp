/*
 * Holds the signal that tells a request's helpers it was given up, the splitting of the request
 * target, and small builders for responses. The signal's flags and callbacks share one mutex, and
 * callbacks run outside it.
 */
#include "api/http.hpp"

namespace qb::api {

// After abandonment the callback runs at once on the caller's thread, so a late registration is
// not missed.
void AbandonSignal::on_abandon(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!abandoned_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void AbandonSignal::abandon() { (void)abandon_if(false); }

bool AbandonSignal::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

// On false the caller must not start its work. After true, abandon_unless_irrevocable leaves the
// request alone, while a plain abandon still takes effect.
bool AbandonSignal::begin_irrevocable() {
  std::lock_guard lock(mutex_);
  if (abandoned_) return false;
  irrevocable_ = true;
  return true;
}

bool AbandonSignal::abandon_unless_irrevocable() { return abandon_if(true); }

// Returns whether the request is abandoned, by this call or an earlier one.
bool AbandonSignal::abandon_if(bool unless_irrevocable) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return true;
    if (unless_irrevocable && irrevocable_) return false;
    abandoned_ = true;
    // Taken out under the lock, so each callback runs once and may itself use the signal without
    // deadlock.
    callbacks.swap(callbacks_);
  }
  for (auto& callback : callbacks) callback();
  return true;
}

void Request::set_target_parts() {
  std::string_view target(message.target().data(), message.target().size());
  // Absolute form ("http://host/path?q"): keep what follows the authority.
  if (!target.starts_with('/')) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
      auto slash = target.find_first_of("/?", scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  auto mark = target.find('?');
  if (mark == std::string_view::npos) {
    path = std::string(target);
    query.reset();
  } else {
    path = std::string(target.substr(0, mark));
    // "/p?" gives an empty query, as distinct from the absent one of "/p".
    query = std::string(target.substr(mark + 1));
  }
  if (path.empty()) path = "/";
}

Response make_response(http::status status, std::string_view content_type, std::string body) {
  Response response;
  response.message.result(status);
  response.message.set(http::field::content_type, to_beast(content_type));
  response.message.body() = std::move(body);
  return response;
}

Response json_response(http::status status, std::string body) {
  return make_response(status, "application/json", std::move(body));
}

Response text_response(http::status status, std::string body) {
  return make_response(status, "text/plain; charset=utf-8", std::move(body));
}

std::optional<std::string_view> header_value(const HttpRequest& message, std::string_view name) {
  auto it = message.find(to_beast(name));
  if (it == message.end()) return std::nullopt;
  return to_std(it->value());
}

}  // namespace qb::api
