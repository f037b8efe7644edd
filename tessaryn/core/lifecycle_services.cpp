// The registry of lifecycle owners and the core-app answer the lifecycle shares. Kept in core/
// with the interfaces, so that the folders that read it link to nothing above them; it starts
// empty and the entry fills it.
#include "tessaryn/core/lifecycle_services.h"

#include <mutex>
#include <string>
#include <utility>

#include "tessaryn/link/log_print.h"

namespace tessaryn {

namespace {

struct ServiceRegistry {
  std::mutex mutex;
  LifecycleServices services;
  CoreAppSource coreAppSource;
  CoreAppSource configuredCoreAppSource;
};

ServiceRegistry& serviceRegistry() {
  static auto* instance = new ServiceRegistry();
  return *instance;
}

}  // namespace

LifecycleServices LifecycleServices::current() {
  auto& r = serviceRegistry();
  std::lock_guard lock(r.mutex);
  return r.services;
}

void LifecycleServices::install(LifecycleServices services) {
  auto& r = serviceRegistry();
  LifecycleServices previous;
  {
    std::lock_guard lock(r.mutex);
    previous = std::exchange(r.services, std::move(services));
  }
  // `previous` is released here, outside the lock, in case an owner's destructor calls back.
}

void LifecycleServices::update(const std::function<void(LifecycleServices&)>& edit) {
  auto& r = serviceRegistry();
  LifecycleServices previous;
  {
    std::lock_guard lock(r.mutex);
    previous = r.services;
    edit(r.services);
  }
}

void setCoreAppSource(CoreAppSource source) {
  auto& r = serviceRegistry();
  std::lock_guard lock(r.mutex);
  r.coreAppSource = std::move(source);
}

void setConfiguredCoreAppSource(CoreAppSource source) {
  auto& r = serviceRegistry();
  std::lock_guard lock(r.mutex);
  r.configuredCoreAppSource = std::move(source);
}

bool hostIsCoreApp() {
  CoreAppSource source;
  {
    auto& r = serviceRegistry();
    std::lock_guard lock(r.mutex);
    source = r.coreAppSource ? r.coreAppSource : r.configuredCoreAppSource;
  }
  return source && source().value_or(false);
}

void logNotAvailable(std::string_view what) {
  print(PrintCategory::General, std::string(what) + " not available in this build");
}

}  // namespace tessaryn
