/// @file
/// Everything a host application needs, in one include: the entry and its configuration, the
/// public notification names, the case reports and their routers (sensors, IMU, shock, motion,
/// alerts, calibration, case, version, power, end caps, barcode scanner, card reader, enterprise
/// appliance, firmware), the settings, location (with the stored distance travelled), safe
/// driver and diagnostics, the server's address, the log's settings and the version, with the
/// platform pieces a host touches (the main run loop, the notification centre, dispatch queues,
/// errors). cmake/public-headers.txt lists every header a host may include.
///
///     #include <tessaryn/tessaryn.h>
///
/// Link Tessaryn::tessaryn (CMake) or `pkg-config --cflags --libs tessaryn`; compile as C++20.
#pragma once

#include "tessaryn/platform/dispatch.h"
#include "tessaryn/platform/error.h"
#include "tessaryn/platform/notification_center.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/appliance/ea_router.h"
#include "tessaryn/appliance/enterprise_appliance_api.h"
#include "tessaryn/model/battery_info.h"
#include "tessaryn/model/vevez_irod_details.h"
#include "tessaryn/device/vevez_irod_report.h"
#include "tessaryn/device/vevez_irod_router.h"
#include "tessaryn/device/vevez_irod_version_report.h"
#include "tessaryn/device/power_management.h"
#include "tessaryn/device/sensor_report.h"
#include "tessaryn/endcaps/barcode_scan_report.h"
#include "tessaryn/endcaps/end_cap_report.h"
#include "tessaryn/endcaps/mpos_bypass_manager.h"
#include "tessaryn/endcaps/mpos_report.h"
#include "tessaryn/core/notification_names.h"
#include "tessaryn/core/tessaryn_config.h"
#include "tessaryn/lifecycle/tessaryn_manager.h"
#include "tessaryn/link/logger.h"
#include "tessaryn/location/safe_driver_manager.h"
#include "tessaryn/location/stored_distance.h"
#include "tessaryn/location/ts_location_manager.h"
#include "tessaryn/firmware/firmware_updater.h"
#include "tessaryn/diagnostics/ts_diagnose_hardware.h"
#include "tessaryn/diagnostics/ts_diagnose_sdk.h"
#include "tessaryn/settings/tessaryn_settings.h"
#include "tessaryn/webservice/web_service_url.h"
#include "tessaryn/sensors/alert_reports.h"
#include "tessaryn/sensors/sensor_calibration.h"
#include "tessaryn/sensors/sensor_polling_reports.h"
#include "tessaryn/sensors/motion_report.h"
#include "tessaryn/sensors/shock_event_report.h"
#include "tessaryn/sensors/vevez_irod_settings.h"
#include "tessaryn/version.h"
