// The insertion defaults of the bookkeeping attributes, applied by key so that one hook serves
// every entity whatever attributes it declares.
#include "tessaryn/database/tessaryn_managed_object.h"

#include "tessaryn/platform/clock.h"

namespace tessaryn {

void TessarynManagedObject::awakeFromInsert() {
  ManagedObject::awakeFromInsert();
  using tessaryn::platform::store::Value;
  const auto& entity = this->entity();
  // Each name is looked up once; the inserts of a sample stream run through here row by row.
  if (const auto synced = entity.attributeIndex("isSynced"); synced && valueAt(*synced).isNil()) {
    setValueAt(*synced, false);
  }
  const auto created = entity.attributeIndex("createdAt");
  if (created && valueAt(*created).isNil()) setValueAt(*created, tessaryn::platform::now());
  if (const auto updated = entity.attributeIndex("updatedAt");
      updated && valueAt(*updated).isNil()) {
    const auto createdAt = created ? valueAt(*created) : Value();
    setValueAt(*updated, createdAt.isNil() ? Value(tessaryn::platform::now()) : createdAt);
  }
}

}  // namespace tessaryn
