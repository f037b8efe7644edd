// The enterprise-appliance API: single requests through the router, the three-request flash
// pattern with its own counters per call, and the five-request power-on chain. A host may pass
// an empty completion to any of them.
#include "tessaryn/appliance/enterprise_appliance_api.h"

#include <mutex>
#include <utility>

#include "tessaryn/link/detail/answer_on_main.h"
#include "tessaryn/link/error_codes.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {
namespace {

// Gives hosts the appliance's operations: each request's completion is wrapped so that its answer
// goes through answerOnMain, and the request is passed to the router. setPattern sends one request
// per GPIO line and joins the replies in a counter object guarded by a mutex. The longer
// powerOnLed overloads run power, colour and pattern strictly in turn, each step started by the
// success of the one before, and the first error ends the chain. That chain needs
// shared_from_this, so instances must be owned by a shared_ptr, as create arranges. Button
// registrations bypass the router and go to the notification handlers' observers.
EAWriteCompletion eaOnMain(EAWriteCompletion completion) {
  return [completion = std::move(completion)](std::optional<tessaryn::platform::NSError> error) {
    detail::answerOnMain(completion, std::move(error));
  };
}

// The counterpart for reads; info and error travel on together, so a reply that brought neither
// still reaches the host as two empty values.
template <typename Info>
EAReadCompletion<Info> eaOnMain(EAReadCompletion<Info> completion) {
  return [completion = std::move(completion)](std::optional<Info> info,
                                              std::optional<tessaryn::platform::NSError> error) {
    detail::answerOnMain(completion, std::move(info), std::move(error));
  };
}

// One setPattern call: its replies counted apart from any other call's.
struct PatternCall {
  // Guards the two counters that change and firstError. numberOfExpectedResponses is written
  // before the first request goes out and only read afterwards, so it may be read without the
  // lock.
  std::mutex mutex;
  std::int64_t numberOfResponsesReceived = 0;
  std::int64_t numberOfExpectedResponses = 0;
  std::int64_t linesSet = 0;
  // The first error to arrive, which need not belong to the first line sent.
  std::optional<tessaryn::platform::NSError> firstError;
};

}  // namespace

std::shared_ptr<EnterpriseApplianceAPI> EnterpriseApplianceAPI::create() {
  return create(std::make_shared<EARouter>());
}

std::shared_ptr<EnterpriseApplianceAPI> EnterpriseApplianceAPI::create(
    std::shared_ptr<EARouter> router) {
  // Shared ownership from the start is what lets powerOnLedChain call shared_from_this, which
  // throws std::bad_weak_ptr on an object no shared_ptr owns.
  return std::shared_ptr<EnterpriseApplianceAPI>(new EnterpriseApplianceAPI(std::move(router)));
}

EnterpriseApplianceAPI::EnterpriseApplianceAPI(std::shared_ptr<EARouter> router)
    : eaRouter_(std::move(router)) {}

void EnterpriseApplianceAPI::getEAConfig(EAReadCompletion<EAConfigInfo> completionHandler) {
  // The router may answer a reply on the processing queue; the wrapper carries it over to the main
  // queue.
  eaRouter_->getEAConfig(eaOnMain(std::move(completionHandler)));
}

void EnterpriseApplianceAPI::getGPIOStates(EAReadCompletion<GetGPIOStatesInfo> completionHandler) {
  eaRouter_->getGPIOStates(eaOnMain(std::move(completionHandler)));
}

void EnterpriseApplianceAPI::getGPIOPWM(EAReadCompletion<GetGPIOPWMInfo> completionHandler) {
  eaRouter_->getGPIOPWM(eaOnMain(std::move(completionHandler)));
}

void EnterpriseApplianceAPI::getGPIOFlashPattern(
    std::int64_t forGPIONumber, EAReadCompletion<GetGPIOFlashPatternInfo> completionHandler) {
  // The router checks the line number. Its refusal passes through the wrapper too, so it is handed
  // to answerOnMain a second time.
  eaRouter_->getGPIOFlashPattern(forGPIONumber, eaOnMain(std::move(completionHandler)));
}

void EnterpriseApplianceAPI::powerOnLed(LedNumber ledNumber, EAWriteCompletion completionHandler) {
  // The wrapper is itself never empty, so the early return below can call it even when the host
  // passed no completion.
  auto completion = eaOnMain(std::move(completionHandler));
  // Any other number would light LED 1's lines.
  if (auto error = validateLedNumber(ledNumber)) return completion(std::move(error));
  eaRouter_->setGPIOOutputStates(
      EAGPIOOutputStates::getPowerOnGPIOOutputStateForLedNumber(ledNumber), std::move(completion));
}

void EnterpriseApplianceAPI::powerOffLed(LedNumber ledNumber, EAWriteCompletion completionHandler) {
  auto completion = eaOnMain(std::move(completionHandler));
  // Must precede the lookup of the output states, as in powerOnLed.
  if (auto error = validateLedNumber(ledNumber)) return completion(std::move(error));
  eaRouter_->setGPIOOutputStates(
      EAGPIOOutputStates::getPowerOffGPIOOutputStateForLedNumber(ledNumber), std::move(completion));
}

void EnterpriseApplianceAPI::setColor(LedNumber forLedNumber, const tessaryn::platform::UIColor& color,
                                      EAWriteCompletion completionHandler) {
  // Without a brightness, the colour's own alpha sets the intensity.
  eaRouter_->setColorAsPWMValues(forLedNumber, color, std::nullopt,
                                 eaOnMain(std::move(completionHandler)));
}

void EnterpriseApplianceAPI::setColor(LedNumber forLedNumber, const tessaryn::platform::UIColor& color,
                                      std::int64_t brightness,
                                      EAWriteCompletion completionHandler) {
  // The number becomes a filled optional, so even 0 counts as a brightness and replaces the alpha.
  // The router checks its range.
  eaRouter_->setColorAsPWMValues(forLedNumber, color, brightness,
                                 eaOnMain(std::move(completionHandler)));
}

void EnterpriseApplianceAPI::setPattern(LedNumber forLedNumber, const Pattern& pattern,
                                        EAWriteCompletion completionHandler) {
  auto completion = eaOnMain(std::move(completionHandler));
  // The pattern is checked before the LED number, so its error is reported when both are wrong.
  if (auto error = Pattern::validateFlashPattern(pattern)) return completion(std::move(error));
  // Any other number would set LED 1's lines.
  if (auto error = validateLedNumber(forLedNumber)) return completion(std::move(error));
  const auto lines = Pattern::getGPIOFlashPatternForLedNumber(forLedNumber, pattern);

  // The counters belong to this call, so a second call on the instance cannot disturb them;
  // the completion hears of the first failed line, not only of the last.
  auto call = std::make_shared<PatternCall>();
  // Set before any request is sent, because replies can arrive on another thread while the loop
  // still runs. Counting up inside the loop would let the first reply find 1 of 1 and finish too
  // early.
  call->numberOfExpectedResponses = static_cast<std::int64_t>(lines.size());
  auto shared = std::make_shared<EAWriteCompletion>(std::move(completion));
  for (const auto& line : lines) {
    // The requests go out without waiting for one another, so a failed line does not stop the
    // rest.
    eaRouter_->setGPIOFlashPattern(line, [call, shared](std::optional<tessaryn::platform::NSError> error) {
      std::optional<tessaryn::platform::NSError> outcome;
      std::int64_t linesSet = 0;
      {
        std::lock_guard lock(call->mutex);
        // Counting and comparing under one lock lets exactly one callback see the final count.
        // With three lines, the first two replies return below and the third goes on to report.
        ++call->numberOfResponsesReceived;
        if (error) {
          // Later errors are dropped; the host hears of one.
          if (!call->firstError) call->firstError = std::move(error);
        } else {
          ++call->linesSet;
        }
        if (call->numberOfResponsesReceived != call->numberOfExpectedResponses) return;
        // Copied out so that the logging and the host's completion run after the lock is released.
        outcome = call->firstError;
        linesSet = call->linesSet;
      }
      if (outcome) {
        // With one failure among three lines the log says "2 of 3 GPIO lines set". Nothing here
        // undoes the lines that were set.
        print(PrintCategory::Error, "setPattern: " + std::to_string(linesSet) + " of " +
                                        std::to_string(call->numberOfExpectedResponses) +
                                        " GPIO lines set: " + outcome->localizedDescription);
      }
      (*shared)(std::move(outcome));
    });
  }
}

void EnterpriseApplianceAPI::powerOnLed(LedNumber ledNumber, const tessaryn::platform::UIColor& color,
                                        std::int64_t brightness, const Pattern& pattern,
                                        EAWriteCompletion completionHandler) {
  // The router would refuse this brightness too, but only at the colour step, after the LED had
  // already been switched on.
  if (!ColorCorrection::validateBrightness(brightness)) {
    return detail::answerOnMain(std::move(completionHandler),
                                makeNSError(HwCommunicationErrorCode::invalidLEDParams));
  }
  powerOnLedChain(ledNumber, color, brightness, pattern, std::move(completionHandler));
}

void EnterpriseApplianceAPI::powerOnLed(LedNumber ledNumber, const tessaryn::platform::UIColor& color,
                                        const Pattern& pattern,
                                        EAWriteCompletion completionHandler) {
  powerOnLedChain(ledNumber, color, std::nullopt, pattern, std::move(completionHandler));
}

// Colour and pattern are taken by value because the later steps use them after this call has
// returned.
void EnterpriseApplianceAPI::powerOnLedChain(LedNumber ledNumber, tessaryn::platform::UIColor color,
                                             std::optional<std::int64_t> brightness,
                                             Pattern pattern, EAWriteCompletion completionHandler) {
  // One shared completion serves all the nested callbacks; only one branch of the chain ends up
  // calling it.
  auto completion = std::make_shared<EAWriteCompletion>(eaOnMain(std::move(completionHandler)));
  // setPattern repeats this check, but as the last step; testing here refuses a bad pattern before
  // the LED is lit.
  if (auto error = Pattern::validateFlashPattern(pattern)) return (*completion)(std::move(error));
  // The callbacks hold self, which keeps this object alive between steps even if the host drops
  // its last reference.
  auto self = shared_from_this();
  // Each step starts from the completion of the one before (on the main queue), through the
  // overridable operations, so a subclass takes part.
  self->powerOnLed(ledNumber, [self, ledNumber, color, brightness, pattern,
                               completion](std::optional<tessaryn::platform::NSError> error) {
    // Ends the chain with nothing more sent. After a failure in a later step the LED stays on, as
    // no step is rolled back.
    if (error) return (*completion)(std::move(error));
    // Built before the branch so that both setColor overloads continue into the same pattern step.
    auto setPatternStep = [self, ledNumber, pattern,
                           completion](std::optional<tessaryn::platform::NSError> error) {
      if (error) return (*completion)(std::move(error));
      self->setPattern(ledNumber, pattern, [completion](std::optional<tessaryn::platform::NSError> error) {
        (*completion)(std::move(error));
      });
    };
    // Tests for presence, not for a non-zero value, so a brightness of 0 still takes the overload
    // that replaces the alpha.
    if (brightness) {
      self->setColor(ledNumber, color, *brightness, std::move(setPatternStep));
    } else {
      self->setColor(ledNumber, color, std::move(setPatternStep));
    }
  });
}

void EnterpriseApplianceAPI::setActionButtonLedOn(ActionLedNumber actionLedNumber,
                                                  EAWriteCompletion completionHandler) {
  // The LED number is checked in the router, whose refusal comes back through the same wrapper.
  eaRouter_->setActionButtonLedOn(actionLedNumber, eaOnMain(std::move(completionHandler)));
}

void EnterpriseApplianceAPI::setActionButtonLedOff(ActionLedNumber actionLedNumber,
                                                   EAWriteCompletion completionHandler) {
  eaRouter_->setActionButtonLedOff(actionLedNumber, eaOnMain(std::move(completionHandler)));
}

void EnterpriseApplianceAPI::registerForEAButtonNotification(
    std::string withIdentifier,
    std::function<void(const std::vector<EActionButtonResult>&)> completionHandler) {
  // The registration is made with the handler's observers and not stored in this object, so the
  // callback should not rely on this instance being alive.
  EAButtonPressUnpressNotificationHandler::observers().registerForNotification(
      std::move(withIdentifier), 0, std::move(completionHandler));
}

void EnterpriseApplianceAPI::deRegisterForEAButtonNotification(const std::string& withIdentifier) {
  // Works from the identifier alone, so a host must keep the string it registered with, not the
  // callback.
  EAButtonPressUnpressNotificationHandler::observers().deRegisterForNotification(withIdentifier);
}

void EnterpriseApplianceAPI::registerForActionButtonNotification(
    std::string withIdentifier,
    std::function<void(const std::vector<ActionButtonResult>&)> completionHandler) {
  // These observers belong to a different handler from the EA buttons', so a registration made
  // here has to be removed through deRegisterForActionButtonNotification.
  ActionButtonNotificationHandler::observers().registerForNotification(
      std::move(withIdentifier), 0, std::move(completionHandler));
}

void EnterpriseApplianceAPI::deRegisterForActionButtonNotification(
    const std::string& withIdentifier) {
  ActionButtonNotificationHandler::observers().deRegisterForNotification(withIdentifier);
}

}  // namespace tessaryn
