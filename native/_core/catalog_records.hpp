#pragma once
// Private hooks onto the catalog records, for the package's tests and
// benchmarks to hold the readers, writers, schema fragments and validators
// against Python's json, jsonschema and the other second opinions. Not part
// of the module's public surface.

namespace nanobind {
class module_;
}

namespace _core {
void register_catalog_records(nanobind::module_& m);
}
