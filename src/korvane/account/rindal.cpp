// The foreign futures account service: margin, positions and open-position
// summary.  Every query sends the same four-member body; only the function
// code differs.
#include "accountkit/account.hpp"

namespace nb = nanobind;

namespace {

using namespace kv::accountkit;
using namespace kv::accountkit::body;

// Three foreign account queries are described as data and handed to define_service when the module
// is imported. They share one body through this macro, so an edit here changes what all three
// send. Its arg index 0 is a position in each query's own params, which is why actno has to stay
// the first parameter in every entry.
#define KV_FOREIGN_BODY {arg("TAG0", 0), company("TAG1"), groupno("TAG2"), text("TAG3")}

// All three answers are Answer::Rows, margin included, which agrees with the List reply types
// built in korvane.account.yorvix. Row and reply names are plain texts and must be kept equal to
// the attribute names there.
Service rindal{
    "Rindal",
    "rindal.txt",
    "auth_rindal",
    "rindal_limit_counts",
    "rindal_server_list",
    "不允許連線",
    /*report_then_log=*/false,
    "korvane.account.yorvix",
    {
        {.name = "get_margin",
         .params = {{"actno"}},
         .actno = 0,
         .begin = {{"get_margin actno", 0}, {" begin"}},
         .label = "margin",
         .code = "009",
         .strikes = {},
         .body = KV_FOREIGN_BODY,
         .answer = Answer::Rows,
         .row = "FMargin",
         .reply = "FMarginResponse"},
        {.name = "get_position",
         .params = {{"actno"}, {"groupid", ""}, {"trader", ""}},
         .actno = 0,
         .begin = {{"get_position actno", 0}, {" groupid", 1}, {" trader", 2}, {" begin"}},
         .label = "position",
         .code = "002",
         .strikes = {},
         .body = KV_FOREIGN_BODY,
         .answer = Answer::Rows,
         .row = "FPosition",
         .reply = "FPositionResponse"},
        {.name = "get_unliquidation",
         .params = {{"actno"}},
         .actno = 0,
         .begin = {{"get_unliquidation actno", 0}, {"  begin"}},
         .label = "unliquidation",
         .code = "021",
         .strikes = {},
         .body = KV_FOREIGN_BODY,
         .answer = Answer::Rows,
         .row = "FUnliquidation",
         .reply = "FUnliquidationResponse"},
    },
};

}  // namespace

NB_MODULE(rindal, m) {
    m.doc() = "國外帳務查詢";
    // Passes the static table, which outlives this call.
    define_service(m, rindal);
}
