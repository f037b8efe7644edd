// Power management: the keychain's thresholds, the rules, and the check timer on the main
// run loop.
#include "tessaryn/device/power_management.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "tessaryn/platform/device.h"
#include "tessaryn/platform/run_loop.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/webservice/keychain_wrapper.h"

namespace tessaryn {
namespace {

// Decides from the case's and the phone's battery levels whether the case should charge the phone,
// and for how long. Applying a set of thresholds stores them, checks once at once and starts a
// repeating main-loop timer that checks again. Each check reads the phone's level, asks the report
// for the case's battery, and sends the resulting duration when the answer comes. Until thresholds
// have been applied, a check sends nothing. The thresholds and the timer are shared under mutex_,
// which is released before a timer is invalidated.
constexpr double kSecondsPerMinute = 60;

bool isPercentage(std::int64_t value) {
  return value >= 0 && value <= 100;
}

// A whole decimal number with an optional sign, nothing else.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so a plus is removed first; a lone "+"
  // leaves nothing and gives no value.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is no digit, so "15x" yields 15 with the end short
  // of the text and is refused; a number too large for 64 bits sets the error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> storedValue(KeychainWrapper::Keys key) {
  const auto text = KeychainWrapper::getValue(key);
  if (!text) return std::nullopt;
  return decimalInteger(*text);
}

}  // namespace

bool PowerSavingValues::isValid() const {
  return isPercentage(caseBatteryLow) && tabletBatteryHigh >= 0 &&
         tabletBatteryHigh <= kMaximumTabletBatteryHigh &&
         isPercentage(tabletBatteryLow) && checkPeriod >= 1 && checkPeriod <= kMaximumCheckPeriod;
}

std::string PowerSavingValues::description() const {
  return "PowerSavingValues(caseBatteryLow: " + std::to_string(caseBatteryLow) +
         ", tabletBatteryHigh: " + std::to_string(tabletBatteryHigh) +
         ", tabletBatteryLow: " + std::to_string(tabletBatteryLow) +
         ", checkPeriod: " + std::to_string(checkPeriod) + ")";
}

PowerManagement& PowerManagement::shared() {
  static auto* instance =
      new std::shared_ptr<PowerManagement>(create(std::make_shared<VevezIrodReport>()));
  return **instance;
}

std::shared_ptr<PowerManagement> PowerManagement::create(std::shared_ptr<VevezIrodReport> report) {
  // A shared_ptr must own the object, or weak_from_this() would give the timer and the battery
  // callback an empty pointer and they would do nothing.
  return std::make_shared<PowerManagement>(Private{}, std::move(report));
}

PowerManagement::PowerManagement(Private, std::shared_ptr<VevezIrodReport> report)
    : vevezIrodReport_(std::move(report)) {}

PowerManagement::~PowerManagement() {
  if (batteryTimer_) batteryTimer_->invalidate();
}

// All four values or none: one missing or unreadable entry gives up the whole set, so stored
// thresholds are never mixed with default ones.
std::optional<PowerSavingValues> PowerManagement::storedValues() {
  PowerSavingValues values;
  const auto caseBatteryLow = storedValue(KeychainWrapper::Keys::caseBatteryLow);
  if (!caseBatteryLow) return std::nullopt;
  const auto tabletBatteryHigh = storedValue(KeychainWrapper::Keys::tabletBatteryHigh);
  if (!tabletBatteryHigh) return std::nullopt;
  const auto tabletBatteryLow = storedValue(KeychainWrapper::Keys::tabletBatteryLow);
  if (!tabletBatteryLow) return std::nullopt;
  const auto checkPeriod = storedValue(KeychainWrapper::Keys::checkPeriod);
  if (!checkPeriod) return std::nullopt;
  values = {*caseBatteryLow, *tabletBatteryHigh, *tabletBatteryLow, *checkPeriod};
  if (!values.isValid()) {
    // Only a value written outside the power-management screen can be out of range; a zero
    // period would spin the check timer and a long one overflow the charge duration.
    print(PrintCategory::Error, "Power management: the stored values " + values.description() +
                                    " are out of range; the defaults apply.");
    return std::nullopt;
  }
  return values;
}

void PowerManagement::applyDefaultAlgorithm() {
  applyAlgorithm(storedValues().value_or(kDefaultPowerSavingValues));
}

// Values out of range leave the earlier thresholds and timer in force. Valid ones are stored
// before the check, so that the check already uses them.
bool PowerManagement::applyAlgorithm(const PowerSavingValues& values) {
  if (!values.isValid()) {
    print(PrintCategory::Error,
          "Power management: " + values.description() + " are out of range; nothing changed.");
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    powerManagementValues_ = values;
  }
  print(PrintCategory::General,
        "Power Management Algorithm Applied.....\nValues :  " + values.description());
  // The timer first fires after a whole period, so without this call the new thresholds would wait
  // that long.
  checkBatteryStatus();

  // On the main run loop whatever the caller's thread: a worker thread's loop never runs.
  const std::weak_ptr<PowerManagement> weak = weak_from_this();
  auto timer = tessaryn::platform::Timer::scheduledTimer(
      static_cast<double>(values.checkPeriod) * kSecondsPerMinute, true,
      [weak](tessaryn::platform::Timer&) {
        if (auto self = weak.lock()) self->runTimedCode();
      },
      tessaryn::platform::RunLoop::main());
  std::shared_ptr<tessaryn::platform::Timer> previous;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock hands each replaced timer to exactly one caller, which then stops
    // it.
    previous = std::exchange(batteryTimer_, std::move(timer));
  }
  if (previous) previous->invalidate();
  return true;
}

void PowerManagement::runTimedCode() {
  checkBatteryStatus();
}

std::int64_t PowerManagement::phoneBatteryLevel(float level) {
  // In single precision, as the platform reports it: 0.57 reads as 57, not 56.
  const float percent = level * 100.0F;
  return static_cast<std::int64_t>(std::trunc(percent));
}

// The rules run in order, and the first that matches decides. With a case limit of 20, phone
// limits of 30 and 80 and a period of 5, a case at 50 charges a phone at 25 for 300 s and stops at
// 85. At 50 it goes on only if the phone is already charging, so the state holds between the
// limits.
std::uint16_t PowerManagement::chargeDuration(const PowerSavingValues& values,
                                              std::int64_t caseLevel, std::int64_t phoneLevel,
                                              bool phoneCharging) {
  // Minutes become seconds in 16 bits: 1092 gives 65520, while 1093 would wrap round to 44. The
  // values must therefore have passed isValid().
  const auto period = static_cast<std::uint16_t>(values.checkPeriod * 60);
  if (caseLevel < values.caseBatteryLow) return ChargeTimeNone;
  // A case exactly at its limit passes neither comparison and reaches the last return, which stops
  // charging.
  const bool caseCanCharge = caseLevel > values.caseBatteryLow;
  if (caseCanCharge && phoneLevel < values.tabletBatteryLow) return period;
  if (caseCanCharge && phoneLevel > values.tabletBatteryHigh) return ChargeTimeNone;
  if (caseCanCharge && phoneCharging) return period;
  return ChargeTimeNone;
}

void PowerManagement::checkBatteryStatus() {
  auto& device = tessaryn::platform::Device::current();
  // Monitoring has to be on before the level is read, as the platform gives no real level without
  // it.
  device.setBatteryMonitoringEnabled(true);
  const auto phoneLevel = phoneBatteryLevel(device.batteryLevel());
  const auto values = powerManagementValues();
  if (!values) return;

  const std::weak_ptr<PowerManagement> weak = weak_from_this();
  // The thresholds are copied into the callback, so an answer is judged by those in force when it
  // was asked for.
  vevezIrodReport_->getVevezIrodBatteryDetails([weak, values = *values, phoneLevel](
                                                   std::optional<BatteryInfo> battery,
                                                   std::optional<tessaryn::platform::NSError>) {
    auto self = weak.lock();
    // Without a battery record no command is sent, neither to charge nor to stop.
    if (!self || !battery) return;
    const bool phoneCharging = battery->deviceChargingStatus() == DeviceChargingStatus::charging;
    const auto duration = chargeDuration(values, battery->percentage(), phoneLevel, phoneCharging);
    print(PrintCategory::General,
          "Power management: case " + std::to_string(battery->percentage()) + " %, phone " +
              std::to_string(phoneLevel) + " %" + (phoneCharging ? " (charging)" : "") +
              (duration == ChargeTimeNone ? ": stop charging"
                                          : ": charge for " + std::to_string(duration) + " s"));
    // The next tick tries again with fresh readings; nothing to do with the answer.
    self->vevezIrodReport_->chargeSmartphone(duration, [](std::optional<tessaryn::platform::NSError>) {});
  });
}

std::optional<PowerSavingValues> PowerManagement::powerManagementValues() const {
  std::lock_guard lock(mutex_);
  return powerManagementValues_;
}

std::shared_ptr<tessaryn::platform::Timer> PowerManagement::batteryTimer() const {
  std::lock_guard lock(mutex_);
  return batteryTimer_;
}

// Stops the periodic checks but keeps the thresholds, so a direct checkBatteryStatus() still acts
// on them. A second call finds no timer and does nothing.
void PowerManagement::invalidateBatteryTimer() {
  std::shared_ptr<tessaryn::platform::Timer> timer;
  {
    std::lock_guard lock(mutex_);
    timer = std::exchange(batteryTimer_, nullptr);
  }
  if (timer) timer->invalidate();
}

void PowerManagement::resetForTesting() {
  // This takes mutex_ itself, so it has to come before the lock below.
  invalidateBatteryTimer();
  std::lock_guard lock(mutex_);
  powerManagementValues_.reset();
}

}  // namespace tessaryn
