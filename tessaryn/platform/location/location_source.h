/// @file
/// Where fixes come from: a source that, while started, reports every new fix of the host's
/// position, and says when it cannot (the receiver or its daemon went away) and when it can
/// again. The location manager (location_manager.h) starts it while it needs fixes. The host's
/// source is gpsd (gpsd_location_source.h); tests and demos use a scripted one
/// (scripted_location_source.h).
#pragma once

#include <functional>
#include <memory>

#include "tessaryn/platform/error.h"
#include "tessaryn/platform/location/location.h"
#include "tessaryn/platform/export.h"

namespace tessaryn::platform {

/// Where a location manager's fixes come from: gpsd by default, or a source the host installs
/// with setLocationSourceFactory(). While started, a source reports each new fix, and says when
/// it cannot give fixes and when it can again.
///
/// Thread safety: every member may be called from any thread. The handlers may be called on any
/// thread (a source's own, or inside start()), never while a lock of the source is held.
class TESSARYN_EXPORT LocationSource {
 public:
  /// The three calls through which a started source reports.
  struct Handlers {
    /// A new fix.
    std::function<void(const CLLocation&)> fix;
    /// The source cannot give fixes now (said once per outage).
    std::function<void(const NSError&)> failure;
    /// It can again after a failure.
    std::function<void()> resumed;
  };

  virtual ~LocationSource() = default;

  /// Set once, before the first start().
  virtual void setHandlers(Handlers handlers) = 0;
  /// Begins reporting fixes; a source that already knows where the host is reports that first.
  /// Starting a started source does nothing.
  virtual void start() = 0;
  /// Stops reporting; nothing is reported once this has returned.
  virtual void stop() = 0;
};

/// Makes the source of each new location manager, in place of gpsd (setLocationSourceFactory()).
using LocationSourceFactory = std::function<std::shared_ptr<LocationSource>()>;
/// A new source for a location manager: the installed factory's when there is one, else gpsd at
/// the address of TESSARYN_GPSD (host:port, default localhost:2947).
TESSARYN_EXPORT std::shared_ptr<LocationSource> makeDefaultLocationSource();
/// Installs `factory` to make the sources of the location managers made from now on (those made
/// earlier keep theirs); an empty factory puts gpsd back.
TESSARYN_EXPORT void setLocationSourceFactory(LocationSourceFactory factory);

}  // namespace tessaryn::platform
