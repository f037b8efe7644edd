// Predicate construction and its text for logs.
#include "tessaryn/platform/store/fetch_request.h"

namespace tessaryn::platform::store {

// Builds a predicate as either one comparison or one conjunction, held through shared pointers to
// const data, so that copies share one tree; description() walks that tree recursively.
Predicate Predicate::compare(std::string keyPath, Operator op, Value value) {
  Predicate predicate;
  predicate.comparison_ =
      std::make_shared<const Comparison>(Comparison{std::move(keyPath), op, std::move(value)});
  return predicate;
}

Predicate Predicate::andAll(std::vector<Predicate> parts) {
  Predicate predicate;
  predicate.conjunction_ = std::make_shared<const std::vector<Predicate>>(std::move(parts));
  return predicate;
}

std::string Predicate::description() const {
  if (comparison_) {
    // Indexed by the operator's numeric value, so the texts must keep the order in which Operator
    // declares its enumerators: lessOrEqual is 3 and gives "<=".
    static constexpr const char* kOperators[] = {"==", "!=", "<", "<=", ">", ">="};
    return comparison_->keyPath + " " + kOperators[static_cast<int>(comparison_->op)] + " " +
           describe(comparison_->value);
  }
  if (conjunction_->empty()) return "TRUEPREDICATE";
  std::string text;
  for (const auto& part : *conjunction_) {
    if (!text.empty()) text += " AND ";
    text += "(" + part.description() + ")";
  }
  return text;
}

}  // namespace tessaryn::platform::store
