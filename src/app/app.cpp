/*
 * Constructs and tears down the application handle; a missing event sink is replaced by a null
 * one, so events() always has a target.
 */
#include "app/app.hpp"

namespace tandemix {

App::App(AppPaths paths, EndpointSet endpoints, std::shared_ptr<platform::EventSink> events)
    : m_paths(std::move(paths)),
      m_endpoints(std::move(endpoints)),
      m_events(events ? std::move(events) : std::make_shared<platform::NullEventSink>()),
      m_tasks(std::make_unique<TaskRunner>()) {}

App::~App() { m_tasks.reset(); }

}  // namespace tandemix
