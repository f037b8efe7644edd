// The model texts of the case's product model and main-board configuration.
#include "tessaryn/model/case_enums.h"

namespace tessaryn {
namespace {

// Maps a product model or a board configuration to the name and number shown for it. Each textsOf
// overload picks one of four shared constant pairs, and the public functions return one half of
// that pair. Keeping both texts together means a name and number for the same input cannot come
// from different products.
struct ModelTexts {
  std::string_view name;
  std::string_view number;
};

// The views point at string literals, which last for the whole program, so returning them from a
// temporary ModelTexts is valid.
constexpr ModelTexts kFieldService{"Korvane - Field Service, Apple iOS", "KRV-TB1000XA"};
constexpr ModelTexts kFieldServiceWithScanner{
    "Korvane - Field Service + Barcode Scanner, Apple iOS", "KRV-TB2000XA"};
constexpr ModelTexts kPointOfSale{"Korvane - Mobile Point-of-Sale, Apple iOS", "KRV-TB3000XAPQ"};
constexpr ModelTexts kPointOfSaleWithScanner{
    "Korvane - Mobile Point-of-Sale + Barcode Scanner, Apple iOS", "KRV-TB4000XAPQ"};

ModelTexts textsOf(VevezIrodModelNumber model) {
  switch (model) {
    case VevezIrodModelNumber::batteryOnly:
      return kFieldService;
    case VevezIrodModelNumber::bcsOnly:
      return kFieldServiceWithScanner;
    case VevezIrodModelNumber::mposOnly:
      return kPointOfSale;
    case VevezIrodModelNumber::mposAndBCS:
    case VevezIrodModelNumber::bcsWithMPOSAdded:
      return kPointOfSaleWithScanner;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. With no default
  // label, compilers can warn when a new enumerator is left out of the switch.
  return kFieldService;
}

ModelTexts textsOf(BoardConfiguration configuration) {
  switch (configuration) {
    // A part number such as 7 decodes to unknown through the fallback case and so ends up here.
    case BoardConfiguration::unknown:
    case BoardConfiguration::batteryOnly:
      return kFieldService;
    case BoardConfiguration::bcsOnly:
      return kFieldServiceWithScanner;
    case BoardConfiguration::mposOnly:
      return kPointOfSale;
    case BoardConfiguration::mposAndBCS:
      return kPointOfSaleWithScanner;
  }
  return kFieldService;
}

}  // namespace

std::string_view modelName(VevezIrodModelNumber model) {
  return textsOf(model).name;
}
std::string_view modelNumber(VevezIrodModelNumber model) {
  return textsOf(model).number;
}
std::string_view modelName(BoardConfiguration configuration) {
  return textsOf(configuration).name;
}
std::string_view modelNumber(BoardConfiguration configuration) {
  return textsOf(configuration).number;
}

}  // namespace tessaryn
