#include "platform/gtk/bridge_transport.hpp"

#include "logging/logger.hpp"
#include "main/bridge.hpp"
#include "platform/gtk/bench_trace.hpp"
#include "support/log_text.hpp"

namespace tandemix::platform::gtk {

namespace {

// Delivers an event inside the page; the page's bridge module defines the
// receiver once it is ready.
constexpr const char* kDeliverEventScript =
    "const bridge = window.__TANDEMIX_BRIDGE__; if (bridge) bridge.deliver(name, payload);";

// Events held for a page that has not announced readiness yet; past this
// many, further ones are dropped (with a warning) until it does.
constexpr std::size_t kMaxPendingEvents = 256;

void deliver(WindowRecord& record, const std::string& name, const std::string& payload_json) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(record.view, kDeliverEventScript, -1,
                                                 g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

// The context a page message arrives in belongs to WebKit, which lets go of
// it once the page has been quiet for a while. An answer that comes later
// (a slow command) then holds the last reference, and tearing that
// context's VM down while a reply was pending crashed inside JavaScriptCore.
// Such a context is therefore kept for the rest of the process; it happens
// at most once per quiet spell. UI thread only.
void release_message_context(JSCContext* context) {
  if (G_OBJECT(context)->ref_count > 1) {
    g_object_unref(context);
    return;
  }
  TLOG_DEBUG(kLogTarget, "keeping a page message context WebKit has let go of");
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer user_data) {
  bench::MessageTrace trace;
  auto* record = static_cast<WindowRecord*>(user_data);
  Desktop::State* state = record->state;
  // Read in place: the message is only parsed, never kept.
  std::unique_ptr<char, decltype(&g_free)> json(jsc_value_to_json(value, 0), &g_free);
  const std::string_view message = json ? std::string_view(json.get()) : std::string_view();
  trace.read(message);
  const char* uri = record->view ? webkit_web_view_get_uri(record->view) : nullptr;

  webkit_script_message_reply_ref(reply);
  JSCContext* js_context = jsc_value_get_context(value);
  g_object_ref(js_context);
  std::weak_ptr<Desktop::State> weak = state->weak_from_this();
  auto send = [=](const std::string& envelope) {
    JSCValue* answer = jsc_value_new_string(js_context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(reply);
    release_message_context(js_context);
    trace.answered();
  };
  std::thread::id ui = state->ui_thread;
  auto reply_fn = [weak, send, ui](std::string envelope) {
    if (std::this_thread::get_id() == ui) {
      send(envelope);
      return;
    }
    if (auto s = weak.lock()) s->post([send, envelope = std::move(envelope)]() { send(envelope); });
  };
  std::string label = record->label;
  bridge::handle_bridge_message(*state->app, label, uri ? uri : "", message, std::move(reply_fn),
                                [state, label]() {
                                  if (WindowRecord* r = state->find(label)) state->page_ready(*r);
                                });
  return TRUE;
}

}  // namespace

void attach_bridge(WindowRecord& record, WebKitUserContentManager* content) {
  record.takes_events = true;
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(bridge::kBridgeHandlerName).c_str(), nullptr);
  std::string signal =
      "script-message-with-reply-received::" + std::string(bridge::kBridgeHandlerName);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &record);
}

void Desktop::State::emit_to_pages(const std::string& name, const std::string& payload_json) {
  for (auto& [label, record] : windows) {
    if (!record->view || !record->takes_events) continue;
    if (!record->ready) {
      if (record->pending.size() >= kMaxPendingEvents) {
        TLOG_WARN(kLogTarget, "page of window {} is not ready; event {} dropped", label,
                  log_safe(name));
        continue;
      }
      record->pending.emplace_back(name, payload_json);
      continue;
    }
    deliver(*record, name, payload_json);
  }
}

void Desktop::State::page_ready(WindowRecord& record) {
  record.ready = true;
  TLOG_DEBUG(kLogTarget, "page of window {} is ready for events", record.label);
  while (!record.pending.empty() && record.view) {
    auto [name, payload] = std::move(record.pending.front());
    record.pending.pop_front();
    deliver(record, name, payload);
  }
}

}  // namespace tandemix::platform::gtk
