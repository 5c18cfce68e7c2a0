#pragma once
// The application handle: what every command can reach besides its
// arguments. Paths, the managed state objects (by type), the platform
// services, the task runner and the outside addresses. Built once at
// start-up (or by a test) and alive until the process ends.
//
// Managed state is registered once per type before the first command and
// never replaced, so state<T>() needs no lock.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "app/managed_state.hpp"
#include "config/endpoint_set.hpp"
#include "platform/platform.hpp"
#include "support/tasks.hpp"

namespace tandemix {

struct AppPaths {
  std::filesystem::path data_dir;      // per-user application data
  std::filesystem::path resource_dir;  // shipped read-only resources
  std::filesystem::path home_dir;      // empty when unknown
  // The running executable as started, saved before an update can replace
  // it: its folder is the one an update installs into, and the restart runs
  // it. Empty when unknown (tests): updates are then refused.
  std::filesystem::path executable;
};

class App {
 public:
  App(AppPaths paths, EndpointSet endpoints, std::shared_ptr<platform::EventSink> events);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppPaths& paths() const { return m_paths; }
  const std::filesystem::path& data_dir() const { return m_paths.data_dir; }
  const EndpointSet& endpoints() const { return m_endpoints; }
  platform::EventSink& events() { return *m_events; }
  TaskRunner& tasks() { return *m_tasks; }

  // Optional platform services (absent in headless runs).
  platform::Opener* opener() const { return m_opener.get(); }
  void set_opener(std::shared_ptr<platform::Opener> opener) { m_opener = std::move(opener); }
  platform::Windows* windows() const { return m_windows.get(); }
  void set_windows(std::shared_ptr<platform::Windows> windows) { m_windows = std::move(windows); }
  platform::Dialogs* dialogs() const { return m_dialogs.get(); }
  void set_dialogs(std::shared_ptr<platform::Dialogs> dialogs) { m_dialogs = std::move(dialogs); }
  platform::Restarter* restarter() const { return m_restarter.get(); }
  void set_restarter(std::shared_ptr<platform::Restarter> restarter) {
    m_restarter = std::move(restarter);
  }

  // Fired by the desktop layer when a window's page is lost; the core
  // subscribes at set-up (main/bootstrap.cpp).
  platform::PageLostSignal& page_lost() { return m_page_lost; }

  // Registers a managed state object; a second registration of one type is
  // a programming error and throws.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    auto [it, inserted] = m_states.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) throw std::logic_error("state already managed");
  }
  template <class T>
  bool has_state() const {
    return m_states.count(std::type_index(typeid(T))) != 0;
  }
  template <class T>
  T& state() {
    auto it = m_states.find(std::type_index(typeid(T)));
    if (it == m_states.end()) throw std::logic_error("state not managed");
    return *static_cast<T*>(it->second.get());
  }

 private:
  AppPaths m_paths;
  EndpointSet m_endpoints;
  std::shared_ptr<platform::EventSink> m_events;
  std::shared_ptr<platform::Opener> m_opener;
  std::shared_ptr<platform::Windows> m_windows;
  std::shared_ptr<platform::Dialogs> m_dialogs;
  std::shared_ptr<platform::Restarter> m_restarter;
  platform::PageLostSignal m_page_lost;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
  // Declared last: destroyed first, so running tasks finish while the rest
  // of the handle is still alive.
  std::unique_ptr<TaskRunner> m_tasks;
};

}  // namespace tandemix
