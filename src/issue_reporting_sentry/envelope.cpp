#include "issue_reporting_sentry/envelope.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "issue_reporting/builders.h"
#include "issue_reporting/redact.h"

namespace marrowby::issue_reporting_sentry {
namespace {

using issue_reporting::IssueEvent;

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string base_text(const IssueEvent& e) {
  return std::to_string(e.t_unix_seconds) + ":" + std::string(issue_reporting::issue_event_kind_name(e.kind)) + ":" +
         e.runtime.shell_version;
}

// Distinct events seen per identifier text, in the order they were first
// seen. Bounded: the oldest texts are forgotten first.
class EventIdRegistry {
 public:
  std::size_t ordinal(const std::string& base, const std::string& content) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = seen_.try_emplace(base);
    if (inserted) {
      order_.push_back(base);
      if (order_.size() > kCapacity) {
        seen_.erase(order_.front());
        order_.pop_front();
      }
    }
    auto& list = it->second;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] == content) return i;
    list.push_back(content);
    return list.size() - 1;
  }

 private:
  static constexpr std::size_t kCapacity = 1024;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> seen_;
  std::deque<std::string> order_;
};

EventIdRegistry& registry() {
  static EventIdRegistry r;
  return r;
}

// The delivery threads of the process and the posts still under way on them.
class Deliveries {
 public:
  // Runs `post` on a new thread; false when no thread could be started.
  bool start(std::function<void()> post) {
    std::list<Delivery> ended;
    bool started = true;
    {
      std::lock_guard lock(mutex_);
      reap_locked(ended);
      auto done = std::make_shared<std::atomic<bool>>(false);
      deliveries_.push_back(Delivery{done, {}});
      try {
        deliveries_.back().thread = std::jthread([this, done, post = std::move(post)] {
          post();
          end_one(*done);
        });
        ++under_way_;
      } catch (const std::system_error&) {
        deliveries_.pop_back();
        started = false;
      }
    }
    ended.clear();  // joined outside the lock their last step takes
    return started;
  }

  bool wait(platform::Env& env, std::chrono::milliseconds limit) {
    std::stop_source drained;
    {
      std::lock_guard lock(mutex_);
      if (under_way_ == 0) return true;
      waiters_.push_back(drained);
    }
    // The last post to end requests the stop, which ends the sleep at once.
    (void)env.sleep_for(limit, drained.get_token());
    std::lock_guard lock(mutex_);
    std::erase(waiters_, drained);
    return under_way_ == 0;
  }

  void join_all() {
    std::list<Delivery> all;
    {
      std::lock_guard lock(mutex_);
      all.splice(all.end(), deliveries_);
    }
    all.clear();
  }

 private:
  struct Delivery {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;  // last: joined before the flag it sets goes away
  };

  void end_one(std::atomic<bool>& done) {
    std::lock_guard lock(mutex_);
    done.store(true);
    if (--under_way_ == 0) {
      for (auto& waiter : waiters_) waiter.request_stop();
    }
  }

  // Moves the threads whose post has ended to `ended`, for joining.
  void reap_locked(std::list<Delivery>& ended) {
    for (auto it = deliveries_.begin(); it != deliveries_.end();) {
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), deliveries_, it);
      it = next;
    }
  }

  std::mutex mutex_;
  std::list<Delivery> deliveries_;
  std::size_t under_way_ = 0;
  std::vector<std::stop_source> waiters_;
};

// Never destroyed: the way out of the process joins the threads
// (finish_deliveries) before the statics go, and a post started after that
// must still find its registry when it ends.
Deliveries& deliveries() {
  static auto* d = new Deliveries;
  return *d;
}

}  // namespace

std::string sha256_hex32(std::string_view text) { return sha256_hex(text).substr(0, 32); }

std::string issue_event_base_id(const IssueEvent& event) { return sha256_hex32(base_text(event)); }

std::string issue_event_id(const IssueEvent& event) {
  // A support report is posted again after every failed attempt, perhaps by
  // a later process or a newer shell, with fresh metrics each time: its
  // identifier names the report, never the attempt, so that the tracker can
  // drop a copy it already holds; and two reports of one second stay two.
  if (const auto* report = std::get_if<issue_reporting::ManualSupportReport>(&event.kind);
      report != nullptr && !report->report_id.empty()) {
    return sha256_hex32(std::to_string(event.t_unix_seconds) + ":" +
                        std::string(issue_reporting::issue_event_kind_name(event.kind)) + ":" + report->report_id);
  }
  std::string base = base_text(event);
  auto encoded = issue_reporting::encode_issue_event_compact(event);
  std::string content = sha256_hex(encoded ? *encoded : event.message);
  std::size_t n = registry().ordinal(base, content);
  return sha256_hex32(n == 0 ? base : base + ":" + std::to_string(n));
}

Json sentry_breadcrumb_values(const IssueEvent& event) {
  Json values = Json::array();
  const auto& crumbs = event.breadcrumbs;
  std::size_t first =
      crumbs.size() > issue_reporting::kMaxBreadcrumbs ? crumbs.size() - issue_reporting::kMaxBreadcrumbs : 0;
  for (std::size_t i = first; i < crumbs.size(); ++i) {
    Json b = Json::object();
    b["category"] = std::string(kBreadcrumbCategory);
    b["message"] = issue_reporting::redact_issue_text(crumbs[i].message, issue_reporting::kBreadcrumbLimit);
    b["timestamp"] = crumbs[i].t_unix_seconds;
    values.push_back(std::move(b));
  }
  Json out = Json::object();
  out["values"] = std::move(values);
  return out;
}

Json sentry_event_object(const SentryConfig& config, const IssueEvent& event) {
  std::map<std::string, std::string> tags = config.tags;
  for (const auto& [k, v] : event.tags) tags[k] = v;
  tags["shell_version"] = event.runtime.shell_version;
  if (event.runtime.payload_version) tags["payload_version"] = *event.runtime.payload_version;
  tags["event_kind"] = std::string(issue_reporting::issue_event_kind_name(event.kind));

  Json extra = Json::object();
  if (event.detail) extra["detail"] = issue_reporting::redact_issue_text(*event.detail, issue_reporting::kDetailLimit);
  extra["t_unix_seconds"] = event.t_unix_seconds;
  if (event.kpis) {
    if (auto kpis = config::kpis_to_json_value(*event.kpis)) extra["kpis"] = std::move(*kpis);
  }

  Json message = Json::object();
  message["formatted"] = issue_reporting::redact_issue_text(event.message, issue_reporting::kMessageLimit);

  Json j = Json::object();
  j["event_id"] = issue_event_id(event);
  j["timestamp"] = event.t_unix_seconds;
  j["level"] = std::string(issue_reporting::issue_severity_name(event.severity));
  j["logger"] = std::string(kLogger);
  j["platform"] = std::string(kTrackerPlatform);
  j["release"] = "marrowby-desktop@" + event.runtime.shell_version;
  j["environment"] = config.environment;
  j["message"] = std::move(message);
  j["tags"] = Json(tags);
  j["extra"] = std::move(extra);
  j["breadcrumbs"] = sentry_breadcrumb_values(event);
  return j;
}

SentryEnvelope build_sentry_envelope(const SentryConfig& config, const IssueEvent& event) {
  Json object = sentry_event_object(config, event);
  SentryEnvelope envelope;
  if (auto it = object.find("event_id"); it != object.end() && it->is_string()) envelope.event_id = *it;
  auto line = [](const Json& value) {
    try {
      return dump_compact(value);
    } catch (const std::exception&) {
      return std::string("{}");
    }
  };
  Json header = Json::object();
  header["event_id"] = envelope.event_id;
  Json item = Json::object();
  item["type"] = "event";
  envelope.bytes = line(header) + "\n" + line(item) + "\n" + line(object) + "\n";
  return envelope;
}

namespace {
std::atomic<std::chrono::milliseconds::rep> default_post_timeout_ms{kEnvelopePostTimeout.count()};
}  // namespace

std::chrono::milliseconds default_envelope_post_timeout() {
  return std::chrono::milliseconds(default_post_timeout_ms.load());
}

void set_default_envelope_post_timeout(std::chrono::milliseconds timeout) {
  default_post_timeout_ms.store(timeout.count());
}

bool deliver_sentry_envelope(std::string envelope_url, std::string envelope, std::chrono::milliseconds timeout) {
  auto request = http::Request::post(std::move(envelope_url), std::move(envelope), std::string(kEnvelopeContentType));
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  request.max_body_bytes = std::uint64_t{64} * 1024;  // only the status is looked at
  auto response = http::send(request);
  return response && !(response->status >= 400 && response->status <= 599);
}

void post_sentry_envelope(std::string envelope_url, std::string envelope) {
  (void)deliver_sentry_envelope(std::move(envelope_url), std::move(envelope));
}

void SentryReporter::capture(IssueEvent event) {
  SentryEnvelope envelope = build_sentry_envelope(config_, event);
  // When no thread can be started the event stays in the recent-events log
  // only: delivering inline would block the recorder on the network.
  (void)deliveries().start([url = config_.envelope_url, bytes = std::move(envelope.bytes)]() mutable {
    post_sentry_envelope(std::move(url), std::move(bytes));
  });
}

bool wait_for_deliveries(platform::Env& env, std::chrono::milliseconds limit) { return deliveries().wait(env, limit); }

bool finish_deliveries(platform::Env& env, std::chrono::milliseconds limit) {
  const bool ended = deliveries().wait(env, limit);
  deliveries().join_all();
  return ended;
}

}  // namespace marrowby::issue_reporting_sentry
