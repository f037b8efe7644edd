// The insertion defaults of the bookkeeping attributes, applied by key so that one hook serves
// every entity whatever attributes it declares.
#include "tessaryn/database/tessaryn_managed_object.h"

#include "tessaryn/platform/clock.h"

namespace tessaryn {

void TessarynManagedObject::awakeFromInsert() {
  ManagedObject::awakeFromInsert();
  const auto& entity = this->entity();
  if (entity.attributeIndex("isSynced") && value("isSynced").isNil()) setValue("isSynced", false);
  if (entity.attributeIndex("createdAt") && value("createdAt").isNil()) {
    setValue("createdAt", tessaryn::platform::now());
  }
  if (entity.attributeIndex("updatedAt") && value("updatedAt").isNil()) {
    const auto createdAt = value("createdAt");
    setValue("updatedAt", createdAt.isNil() ? tessaryn::platform::store::Value(tessaryn::platform::now()) : createdAt);
  }
}

}  // namespace tessaryn
