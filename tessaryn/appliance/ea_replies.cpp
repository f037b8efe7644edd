// Decoding of the board's read replies, one field per byte.
#include "tessaryn/appliance/ea_replies.h"

#include <sstream>

#include "tessaryn/appliance/pattern.h"

namespace tessaryn {
namespace {

// Turns reply bytes, widened to 64-bit integers, into the info structs a host receives, and
// renders those structs as text. Each constructor fills info_ by position, through mapper
// enumerators or, for the duty cycles, a plain index; the description methods then read only the
// struct's own fields. The span's operator[] makes no bounds check that callers can rely on, so a
// response needs at least kLength entries before a constructor runs. The router's sendRead
// compares the sizes first.
template <typename Mapper>
std::int64_t at(std::span<const std::int64_t> response, Mapper field) {
  // The mappers give their enumerators no explicit values, so they count from 0 and the
  // declaration order is the byte order: DirectionGPIO0To7, the eleventh, reads entry 10. An
  // enumerator inserted in the middle would shift every later field.
  return response[static_cast<std::size_t>(field)];
}

std::string list(std::span<const std::int64_t> values) {
  std::ostringstream out;
  // The separator goes before each value but the first, so 1, 2, 3 gives "1 2 3" with no trailing
  // space, and an empty span gives an empty string.
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? " " : "") << values[i];
  return out.str();
}

}  // namespace

EAConfigMessage::EAConfigMessage(std::span<const std::int64_t> response) {
  using F = ResponseFieldMapper;
  // The braces fill EAConfigInfo by position, so this order must follow the struct's declaration
  // order. All the fields share one type, so two swapped lines would still compile.
  info_ = {at(response, F::PortNumbersGPIO0And1),
           at(response, F::PortNumbersGPIO2And3),
           at(response, F::PortNumbersGPIO4And5),
           at(response, F::PortNumbersGPIO6And7),
           at(response, F::PortNumbersGPIO8And9),
           at(response, F::PortNumbersGPIO10And11),
           at(response, F::PortNumbersGPIO12And13),
           at(response, F::PortNumbersGPIO14And15),
           at(response, F::PortNumbersGPIO16And17),
           at(response, F::PortNumbersGPIO18And19),
           at(response, F::DirectionGPIO0To7),
           at(response, F::DirectionGPIO8To15),
           at(response, F::DirectionGPIO16To19),
           at(response, F::InputPolarityOrOutputDefaultGPIO0To7),
           at(response, F::InputPolarityOrOutputDefaultGPIO8To15),
           at(response, F::InputPolarityOrOutputDefaultGPIO16To19)};
}

GetGPIOStatesMessage::GetGPIOStatesMessage(std::span<const std::int64_t> response) {
  using F = ResponseFieldMapper;
  // Positional again: three state bytes (0-2), three direction bytes (3-5), three enabled bytes
  // (6-8), in the struct's own order.
  info_ = {at(response, F::stateGPIO0To7),      at(response, F::stateGPIO8To15),
           at(response, F::stateGPIO16To19),    at(response, F::directionGPIO0To7),
           at(response, F::directionGPIO8To15), at(response, F::directionGPIO16To19),
           at(response, F::enabledGPIO0To7),    at(response, F::enabledGPIO8To15),
           at(response, F::enabledGPIO16To19)};
}

GetGPIOPWMMessage::GetGPIOPWMMessage(std::span<const std::int64_t> response) {
  // The bound is kLength, not the response's size, so extra entries are ignored. kLength must not
  // exceed the 20 elements of the array, which is indexed unchecked here.
  for (std::size_t gpio = 0; gpio < kLength; ++gpio) info_.dutyCycleGPIO[gpio] = response[gpio];
}

GetGPIOFlashPatternMessage::GetGPIOFlashPatternMessage(std::span<const std::int64_t> response) {
  using F = ResponseFieldMapper;
  info_.number = at(response, F::number);
  // The four times arrive in tenths of a second, so a byte of 15 becomes 1.5 s; the line number
  // and the repetitions are stored as they came.
  info_.longFlashOnTime = Pattern::convertValueToSeconds(at(response, F::longFlashOnTime));
  info_.longFlashOffTime = Pattern::convertValueToSeconds(at(response, F::longFlashOffTime));
  info_.longFlashRepetitions = at(response, F::longFlashRepetitions);
  info_.shortFlashOnTime = Pattern::convertValueToSeconds(at(response, F::shortFlashOnTime));
  info_.shortFlashOffTime = Pattern::convertValueToSeconds(at(response, F::shortFlashOffTime));
  info_.shortFlashRepetitions = at(response, F::shortFlashRepetitions);
}

std::string EAConfigInfo::description() const {
  // Gathered in reply order so that list can print them; the position tells the pair, the third
  // number being GPIO 4 and 5.
  const std::int64_t values[] = {portNumbersGPIO0And1,   portNumbersGPIO2And3,
                                 portNumbersGPIO4And5,   portNumbersGPIO6And7,
                                 portNumbersGPIO8And9,   portNumbersGPIO10And11,
                                 portNumbersGPIO12And13, portNumbersGPIO14And15,
                                 portNumbersGPIO16And17, portNumbersGPIO18And19};
  std::ostringstream out;
  out << "EAConfigInfo: ports " << list(values) << ", direction " << directionGPIO0To7 << " "
      << directionGPIO8To15 << " " << directionGPIO16To19 << ", polarity/default "
      << inputPolarityOrOutputDefaultGPIO0To7 << " " << inputPolarityOrOutputDefaultGPIO8To15 << " "
      << inputPolarityOrOutputDefaultGPIO16To19;
  return out.str();
}

std::string GetGPIOStatesInfo::description() const {
  std::ostringstream out;
  out << "GetGPIOStatesInfo: state " << stateGPIO0To7 << " " << stateGPIO8To15 << " "
      << stateGPIO16To19 << ", direction " << directionGPIO0To7 << " " << directionGPIO8To15 << " "
      << directionGPIO16To19 << ", enabled " << enabledGPIO0To7 << " " << enabledGPIO8To15 << " "
      << enabledGPIO16To19;
  return out.str();
}

std::string GetGPIOPWMInfo::description() const {
  // The position in the text is the GPIO line, counted from 0.
  return "GetGPIOPWMInfo: duty cycles " + list(dutyCycleGPIO);
}

std::string GetGPIOFlashPatternInfo::description() const {
  std::ostringstream out;
  out << "GetGPIOFlashPatternInfo: GPIO " << number << ", long " << longFlashOnTime << " s on "
      << longFlashOffTime << " s off x" << longFlashRepetitions << ", short " << shortFlashOnTime
      << " s on " << shortFlashOffTime << " s off x" << shortFlashRepetitions;
  return out.str();
}

}  // namespace tessaryn
