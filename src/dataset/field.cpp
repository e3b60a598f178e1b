// The field base class, the field list and the factory of field classes by type.
// Implements TField, TFields and the factory of dataset/fields.h.
#include "dataset/data_set.h"
#include "dataset/database_error.h"
#include "dataset/fields.h"

namespace tovenmarsh::dataset {

// Fields start detached: every call that needs the data set checks for none before going through
// it.
TField::TField(TFieldType type, int size) : dataType_(type), size_(size) {}

// Found by a linear search of the owning data set's field list; -1 when the field has no data set
// or is not in its list.
int TField::Index() const { return dataSet_ ? dataSet_->Fields().IndexOf(this) : -1; }

bool TField::CanModify() const {
  // All four must hold: not read-only, not a lookup field, attached to a data set, and that data
  // set modifiable.
  return !readOnly_ && fieldKind_ != TFieldKind::fkLookup && dataSet_ && dataSet_->CanModify();
}

bool TField::GetData(void* destination) const {
  // A detached field reports no data, which IsNull turns into null.
  if (!dataSet_) return false;
  return dataSet_->GetFieldData(*this, destination);
}

void TField::SetData(const void* source) {
  if (!dataSet_) DatabaseError(msg::kNotEditing);
  dataSet_->SetFieldData(*this, source);
}

// A null destination means no value is copied; a false answer from GetData is what counts as null.
bool TField::IsNull() const { return !GetData(nullptr); }

// The value passed in is not looked at; validation is only whatever the OnValidate handler does
// with the field.
void TField::Validate(const void* /*source*/) {
  if (OnValidate) OnValidate(*this);
}

void TField::AccessError(const char* typeName) const {
  // The message names the field's display name and the value form that was asked for.
  DatabaseErrorFmt(msg::kFieldAccessError, DisplayName().c_str(), typeName);
}

// The base class supports no value form: each accessor below, and Value, goes to AccessError with
// the form's name, so only a field class with its own accessor serves that form.
std::string TField::AsString() const { AccessError("String"); }
void TField::SetAsString(std::string_view) { AccessError("String"); }
int32_t TField::AsInteger() const { AccessError("Integer"); }
void TField::SetAsInteger(int32_t) { AccessError("Integer"); }
double TField::AsFloat() const { AccessError("Float"); }
void TField::SetAsFloat(double) { AccessError("Float"); }
bool TField::AsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBoolean(bool) { AccessError("Boolean"); }
platform::TDateTime TField::AsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTime(platform::TDateTime) { AccessError("DateTime"); }
TVariant TField::Value() const { AccessError("Variant"); }

void TField::SetValue(const TVariant& value) {
  // Dispatches on the variant's kind; a Null variant clears the field rather than writing an empty
  // value.
  switch (value.GetKind()) {
    case TVariant::Kind::Null: Clear(); break;
    case TVariant::Kind::Boolean: SetAsBoolean(value.AsBoolean()); break;
    case TVariant::Kind::Integer: SetAsString(value.AsString()); break;
    case TVariant::Kind::Float: SetAsFloat(value.AsFloat()); break;
    case TVariant::Kind::String: SetAsString(value.AsString()); break;
    case TVariant::Kind::DateTime: SetAsDateTime(value.AsDateTime()); break;
  }
}

// ---- TFields ----

TField* TFields::FindField(std::string_view name) const {
  // Returns the first match in list order, so with duplicate names the earlier field wins; names
  // compare through SameName.
  for (const auto& field : items_)
    if (SameName(field->FieldName(), name)) return field.get();
  return nullptr;
}

TField& TFields::FieldByName(std::string_view name) const {
  TField* field = FindField(name);
  // A missing name goes to DatabaseErrorFmt with kFieldNotFound and the name asked for.
  if (!field) DatabaseErrorFmt(msg::kFieldNotFound, std::string(name).c_str());
  return *field;
}

TField* TFields::FieldByNumber(int fieldNo) const {
  // Matches on the field's number, not its list position; the first match wins and nullptr means
  // no such number.
  for (const auto& field : items_)
    if (field->FieldNo() == fieldNo) return field.get();
  return nullptr;
}

int TFields::IndexOf(const TField* field) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == field) return static_cast<int>(i);
  return -1;
}

TField& TFields::Add(std::unique_ptr<TField> field) {
  // The list takes ownership; the returned reference stays valid as the vector grows, since only
  // the owning pointer moves.
  items_.push_back(std::move(field));
  return *items_.back();
}

void TFields::RemoveDefaultFields() {
  // Destroys only the fields flagged as default ones; the others keep their relative order.
  std::erase_if(items_, [](const std::unique_ptr<TField>& f) { return f->defaultField_; });
}

// ---- Factory ----

std::unique_ptr<TField> CreateFieldForType(TFieldType type, int size) {
  // The string and BLOB groups match IsStringType and IsBlobType.
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid:
      return std::make_unique<TStringField>(size, type);
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc:
      return std::make_unique<TIntegerField>(type);
    case ftFloat: case ftCurrency: return std::make_unique<TFloatField>(type);
    case ftBCD: return std::make_unique<TBCDField>(size);
    case ftBoolean: return std::make_unique<TBooleanField>();
    case ftDate: case ftTime: case ftDateTime: return std::make_unique<TDateTimeField>(type);
    case ftBytes: case ftVarBytes: return std::make_unique<TBytesField>(size, type);
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftTypedBinary: case ftOleObject:
    case ftOleLink: case ftOraBlob: case ftOraClob:
      return std::make_unique<TBlobField>(type);
    default:
      // Types with no field class here give nullptr, for example ftLargeint, ftADT, ftCursor and
      // ftUnknown; callers must check.
      return nullptr;
  }
}

}  // namespace tovenmarsh::dataset
