// A new-order report on an order acknowledged before (sent again after a
// reconnect), or whose starting state holds it already: it fills in what
// the order lacks and moves nothing else.
#include "orderkit/book.hpp"

namespace kv::orderkit {

void take_lacking(nb::handle order, nb::handle obj, std::span<const Lacking> fields,
                  std::span<const Lacking> except) {
    const Names &n = names();
    for (const Lacking &f : fields) {
        PyObject *name = n.*f.field;
        bool skipped = false;
        for (const Lacking &x : except) skipped = skipped || x.field == f.field;
        if (skipped) continue;
        if (truth(get(order, name))) continue;
        if (f.stripped)
            put(order, name, strip(get(obj, name)));
        else
            copy(order, obj, name);
    }
}

void late_confirmation(const Side &s, nb::handle self, nb::handle order, nb::handle obj, nb::handle seq) {
    const LateConfirmation &r = s.late;
    const Names &n = names();
    for (const Filing &f : r.files) {
        Obj key = get(obj, n.*f.key);
        if (!f.even_empty && !truth(key)) continue;
        if (f.table == &Names::_NetWorkidData)
            file_network(self, order, key, false);
        else
            file(table(self, n.*f.table), key, order);
    }
    // The order's terms are the word of the reports that carry them, where
    // any came.
    take_lacking(order, obj, r.lacking, carries_terms(self, order) ? s.terms : std::span<const Lacking>());
    file_account(self, order);
    if (r.seq_if_lacking && !truth(get(order, n.seq))) put(order, n.seq, seq);
    put(order.ptr(), n.mdate, now().stamp);
    if (r.marks_history) append_letter(order, texts().two);
}

}  // namespace kv::orderkit
