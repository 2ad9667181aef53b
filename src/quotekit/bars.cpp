// Bar history over HTTP; see bars.hpp.
#include "quotekit/bars.hpp"
#include "support/outcome.hpp"

#include "support/interp.hpp"
#include "support/support.hpp"
#include "support/untrusted.hpp"

namespace kv::quotekit {
namespace {

using kv::call;
using kv::call_method;
using kv::concat;
using kv::get;
using kv::log;
using kv::report;
using kv::set;
using kv::text;
using kv::truth;

using kv::failure;

// Reads `_enabled` anew at every call, because it can change while a request is waiting;
// history_bars asks both before and after the GET.
bool closed(nb::handle self) { return kv::equals_false(kv::get(self, "_enabled")); }

// Every way out of history_bars that returns a value goes through here, so a caller gets the same
// record for success and failure: on failure ok is false and data is None, on success the error is
// an empty string.
nb::object bar_result(const BarRequest &rq, bool ok, nb::handle error, nb::handle data) {
    return kv::reply_record(rq.globals->get("BarDataResponse"), ok, error, data);
}

// The same text is reported and put in the reply; a refused argument raises nothing.
nb::object refuse_bar(const BarRequest &rq, nb::handle self, const char *why) {
    nb::str t(why);
    report(self, t);
    return bar_result(rq, false, t, nb::none());
}

// Seconds since the epoch, truncated toward zero; a date-time without a
// time zone is the machine's local time.
nb::object epoch_seconds(nb::handle when) { return nb::steal(PyNumber_Long(call_method(when, "timestamp", {}).ptr())); }

// With safe="" the slash is encoded too, which quote() would otherwise leave alone: "a/b&c"
// becomes "a%2Fb%26c". The function is looked up once and kept in the static.
nb::object quoted(nb::handle v) {
    static PyObject *quote = nullptr;
    nb::handle fn = kv::imported(quote, "urllib.parse", "quote");
    nb::object kw = nb::make_tuple("safe");
    nb::str safe("");
    nb::str t = text(v);
    // One positional argument, then the value for the keyword named in kw; the count passed below
    // is therefore 1, not 2.
    PyObject *argv[] = {t.ptr(), safe.ptr()};
    return kv::call_array(fn, argv, 1, kw.ptr());
}

}  // namespace

nb::object history_bars(const BarRequest &rq, Args a) {
    // The indexes come from the request because the product's parameters sit before count. With
    // one product parameter count is a[6], with two it is a[7].
    nb::handle self = a[0], interval = a[rq.interval], start = a[rq.start], end = a[rq.end], kind = a[rq.kind],
               count = a[rq.count];
    auto refuse_closed = [&] {
        nb::object refusal = rq.globals->error_text("MSG011");
        report(self, refusal);
        return bar_result(rq, false, refusal, nb::none());
    };
    try {
        if (closed(self)) return refuse_closed();
        {
            // Logged before the arguments are checked, so a refused request still leaves its begin
            // line.
            nb::object line = nb::str("");
            for (const Piece &p : rq.begin) line = kv::add(kv::add(line, nb::str(p.text)), kv::text(a[p.arg]));
            kv::log(self, line);
        }
        nb::str count_text = text(count);
        // isdecimal() turns away signs, points and spaces, so "-5" and "1.5" stop here and the
        // limit below can't be negative.
        if (PyUnicode_GET_LENGTH(count_text.ptr()) == 0 || !truth(call_method(count_text, "isdecimal", {})))
            return refuse_bar(rq, self, "查詢筆數請輸入數字");
        nb::object wanted = nb::steal(PyNumber_Long(count_text.ptr()));
        if (!wanted.ptr()) kv::throw_python();
        const long long limit = PyLong_AsLongLong(wanted.ptr());
        // As the count isn't negative, -1 can only come from a number too large for long long. The
        // overflow error is cleared and the answer is the same as for 101.
        if (limit == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return refuse_bar(rq, self, "查詢不可超過100筆");
        }
        if (limit > 100) return refuse_bar(rq, self, "查詢不可超過100筆");

        nb::object span = nb::steal(PyNumber_Subtract(end.ptr(), start.ptr()));
        if (!span.ptr()) kv::throw_python();
        // The type is checked first because the comparison needs a str. Whatever isn't exactly "D"
        // is held to the limit in minutes.
        const bool day = PyUnicode_Check(interval.ptr()) && PyUnicode_CompareWithASCIIString(interval.ptr(), "D") == 0;
        if (day) {
            // `days` counts whole days, so a span of 100 days and 23 hours passes and one of 101
            // days is refused.
            PyObject *r = PyObject_RichCompare(get(span, "days").ptr(), nb::int_(100).ptr(), Py_GT);
            if (!r) kv::throw_python();
            if (truth(nb::steal(r))) return refuse_bar(rq, self, "查詢日K時指定的日期範圍超過100天");
        } else {
            // True division keeps the fraction: 6000 seconds give 100 and pass, 6001 give a little
            // more and are refused.
            nb::object minutes =
                nb::steal(PyNumber_TrueDivide(call_method(span, "total_seconds", {}).ptr(), nb::int_(60).ptr()));
            if (!minutes.ptr()) kv::throw_python();
            PyObject *r = PyObject_RichCompare(minutes.ptr(), nb::int_(100).ptr(), Py_GT);
            if (!r) kv::throw_python();
            if (truth(nb::steal(r))) return refuse_bar(rq, self, "查詢分K時指定的日期範圍超過100分鐘");
        }
        nb::object from = epoch_seconds(start), to = epoch_seconds(end);
        // epoch_seconds doesn't check its own conversion; an empty result means a Python error is
        // pending, and it is thrown here.
        if (!from.ptr() || !to.ptr()) kv::throw_python();
        // A count written in other digits than ASCII goes as its value.
        nb::object count_sent = PyUnicode_IS_ASCII(count_text.ptr()) ? nb::object(count_text) : kv::text(wanted);
        // fdate and date are sent empty; ftime and time carry the epoch seconds.
        nb::object route =
            kv::concat({nb::str("?interval="), quoted(interval), nb::str("&fdate=&ftime="), quoted(from),
                        nb::str("&date=&time="), quoted(to), nb::str("&productkind="), quoted(kind),
                        nb::str("&productid="), quoted(rq.productid(a)), nb::str("&count="), quoted(count_sent)});
        kv::Owned token = get(get(self, "_usersettings"), "technical_analysis_token");
        kv::Owned reply = call_method(get(self, "technicalanalysisclient"), "get", {route, nb::none(), token});
        // Closed while the request ran: close cancelled it, or its late reply
        // is dropped.
        if (closed(self)) return refuse_closed();
        log(self, concat({nb::str("get_history_bardata -response "), text(reply)}));
        // Two separate answers are checked: `ok` for the request itself here, and `success` inside
        // the JSON body further down. Each has its own error text.
        if (!truth(get(reply, "ok"))) {
            kv::Owned why = get(reply, "errormessage");
            kv::report_line(self, concat({nb::str("get_history_bardata -Error "), text(why)}));
            return bar_result(rq, false, why, nb::none());
        }
        nb::object body = kv::read_json(get(get(reply, "data"), "content"));
        nb::object success = nb::steal(PyObject_GetItem(body.ptr(), nb::str("success").ptr()));
        if (!success.ptr()) kv::throw_python();
        if (!truth(success)) {
            nb::object why = nb::steal(PyObject_GetItem(body.ptr(), nb::str("message").ptr()));
            if (!why.ptr()) kv::throw_python();
            kv::report_line(self, concat({nb::str("get_history_bardata -Error "), text(why)}));
            return bar_result(rq, false, why, nb::none());
        }
        nb::object rows = nb::steal(PyObject_GetItem(body.ptr(), nb::str("data").ptr()));
        if (!rows.ptr()) kv::throw_python();
        nb::object bars = nb::steal(PyList_New(0));
        nb::object iter = nb::steal(PyObject_GetIter(rows.ptr()));
        if (!iter.ptr()) kv::throw_python();
        nb::object bar_cls = rq.globals->get("BarData");
        // The key is both the JSON name and the attribute set on the bar. A volume of 12.7 becomes
        // 12, while the text "12.7" raises and ends in the catch below.
        static const struct {
            const char *key;
            char conv;   // 'k' as is, 'f' float, 'i' integer
        } kFields[] = {{"productId", 'k'}, {"productkind", 'k'}, {"date", 'k'},  {"time", 'k'},  {"open", 'f'},
                       {"high", 'f'},      {"low", 'f'},         {"close", 'f'}, {"volume", 'i'}};
        // `count` bars at most: count 0 asks for none.
        while (PyList_GET_SIZE(bars.ptr()) < limit) {
            // A null result means either the end of the rows or an error, and only the pending
            // error tells them apart.
            nb::object row = nb::steal(PyIter_Next(iter.ptr()));
            if (!row.ptr()) {
                if (PyErr_Occurred()) kv::throw_python();
                break;
            }
            kv::Owned bar = call(bar_cls, {});
            for (const auto &f : kFields) {
                nb::object v = nb::steal(PyObject_GetItem(row.ptr(), nb::str(f.key).ptr()));
                if (!v.ptr()) kv::throw_python();
                if (f.conv == 'f') v = nb::steal(PyNumber_Float(v.ptr()));
                if (f.conv == 'i') v = nb::steal(PyNumber_Long(v.ptr()));
                if (!v.ptr()) kv::throw_python();
                set(bar, f.key, v);
            }
            if (PyList_Append(bars.ptr(), bar.ptr()) < 0) kv::throw_python();
        }
        return bar_result(rq, true, nb::str(""), bars);
    } catch (nb::python_error &e) {
        // A Python error from the steps above becomes a failed reply. The text is taken and the
        // answer built while the exception is still held; then err gives up its reference before
        // let_go(e).
        kv::Owned err = failure(e);
        nb::str message = text(err);
        kv::report_line(self, concat({nb::str("get_history_bardata -Exception "), message}));
        nb::object answer = bar_result(rq, false, message, nb::none());
        err.reset();
        kv::let_go(e);
        return answer;
    }
}

// The parameter order here must match the indexes in the BarRequest, with self as 0 and interval
// as 1.
void define_bars(nb::module_ m, nb::handle body, BarRequest &r) {
    std::vector<const char *> params = {"interval", "startdate", "enddate", "productkind"};
    params.insert(params.end(), r.product.begin(), r.product.end());
    params.push_back("count");
    const std::string doc =
        std::string(
            "查詢歷史K線資料\n\n"
            "Parameters\n----------\n| Name | Type | Description |\n|---|---|---|\n"
            "| interval | str | D:日K、1K:分K |\n| startdate | datetime | 開始時間 |\n| enddate | datetime | 結束時間 |\n"
            "| productkind | str | 商品種類 1:期貨 2:選擇權 4:期貨價差 |\n") +
        r.product_doc + "| count | str | 筆數 |\n\nReturns\n-------\nBarDataResponse";
    add_method(m, body, r.owner, "get_history_bardata", params, doc,
               {r, +[](BarRequest &row, Args a) { return history_bars(row, a); }});
}

}  // namespace kv::quotekit
