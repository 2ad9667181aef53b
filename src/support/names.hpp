// The one table of interned names of the library: the attribute and
// method names the hot paths read, each a text object made once per module
// for the life of the process, so that no name object is built per call.
//
//     kv::get(order, kv::names().orderno)
//
// `intern` makes any other name once (a name from a table row).
#pragma once

#include <nanobind/nanobind.h>

namespace kv {

// clang-format off: one list of names, packed by hand
#define KV_NAMES(X)                                                                                               \
    X(_accountData) X(accounts) X(acquire) X(actno) X(ae) X(aeflag) X(alloworder) X(befsqty) X(_beginseq) X(_beginseqData)        \
    X(bit_array_to_shift_right) X(brokerid) X(bs) X(check_count_by_minute) X(checkmode) X(company) X(connected)   \
    X(cumqty) X(__dataclass_fields__) X(delqty) X(_enabled) X(errorcode) X(errormsg) X(exchange) X(execid)        \
    X(exectype) X(_gavrel) X(get) X(get_nowait) X(get_productkind) X(investoracno) X(issend) X(leavesqty)         \
    X(_limmiter) X(_lock) X(log) X(logger) X(loginid) X(_matchData) X(matchprice) X(matchprice1) X(matchprice2)   \
    X(matchpricefoot1) X(matchpricefoot2) X(matchqty) X(matchseq) X(matchtime) X(maturitymonthyear)               \
    X(maturitymonthyear2) X(mdate) X(morpex) X(msg) X(networkid) X(_NetWorkidData) X(NEW_ORDER) X(_NewSeqData)    \
    X(nomatchqty) X(note) X(odrmedia) X(odrsrc) X(on_match) X(on_reply) X(op) X(opencloseflag)                    \
    X(_order_current_serial) X(order_send) X(order_src) X(ordercondition) X(orderno) X(_ordernoData) X(orderqty)  \
    X(orderstatus) X(ordertime) X(ordertype) X(orinetworkid) X(oriseq) X(parse_match) X(parse_reply) X(price)     \
    X(pricebase) X(productid) X(productkind) X(put) X(putorcall) X(putorcall2) X(rawstatus) X(release)            \
    X(_replylogic) X(__repr__) X(_reloadData) X(sendall) X(seq) X(_SeqData)        \
    X(side1) X(side2)                                                              \
    X(socket) X(statuscode) X(stopprice) X(strikeprice) X(strikeprice2) X(strip) X(subact) X(subactno) X(symbol)  \
    X(symbol2) X(tradedate) X(tradeseq) X(userid) X(_usersettings)
// clang-format on

struct NameTable {
#define KV_DECLARE(n) PyObject *n;
    KV_NAMES(KV_DECLARE)
#undef KV_DECLARE
};

// The table, made at the first call.  Call with the GIL held.
const NameTable &names();

// The interned text of `text`, kept for the life of the process; raises
// the interpreter's error as nb::python_error.
PyObject *intern(const char *text);

}  // namespace kv
