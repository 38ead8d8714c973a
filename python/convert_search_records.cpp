#include "convert_search_records.h"

#include "dict_access.h"

namespace tav::python {

namespace {

// The keys of the energy-table form, in dict order, for reading and writing.
template <typename Table, typename Visit>
void visit_energy_table(Table& table, Visit&& visit) {
    visit("count", table.count);
    visit("sum_e", table.sum_e);
    visit("sum_e2", table.sum_e2);
    visit("min_e", table.min_e);
    visit("max_e", table.max_e);
}

}  // namespace

py::dict energy_table_to_dict(const EnergyTable& table) {
    py::dict d;
    visit_energy_table(table, [&d](const char* key, const auto& value) { d[key] = value; });
    return d;
}

EnergyTable energy_table_from_dict(const py::dict& d) {
    EnergyTable table;
    visit_energy_table(table, [&d](const char* key, auto& field) { read_optional(d, key, field); });
    return table;
}

}  // namespace tav::python
