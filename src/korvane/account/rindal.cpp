// The foreign futures account service: margin, positions and open-position
// summary.  Every query sends the same four-member body; only the function
// code differs.
#include "accountkit/account.hpp"

namespace nb = nanobind;

namespace {

using namespace kv::account;
using namespace kv::account::body;

#define KV_FOREIGN_BODY {arg("TAG0", 0), company("TAG1"), groupno("TAG2"), text("TAG3")}

Service rindal{
    "Rindal", "rindal.txt", "auth_rindal", "rindal_limit_counts", "rindal_server_list", "不允許連線",
    /*report_then_log=*/false, "korvane.account.yorvix",
    {
        {"get_margin", {{"actno"}}, 0,
         {{"get_margin actno", 0}, {" begin"}},
         "margin", "009", {}, KV_FOREIGN_BODY, Answer::Rows, "FMargin", "FMarginResponse"},
        {"get_position", {{"actno"}, {"groupid", ""}, {"trader", ""}}, 0,
         {{"get_position actno", 0}, {" groupid", 1}, {" trader", 2}, {" begin"}},
         "position", "002", {}, KV_FOREIGN_BODY, Answer::Rows, "FPosition", "FPositionResponse"},
        {"get_unliquidation", {{"actno"}}, 0,
         {{"get_unliquidation actno", 0}, {"  begin"}},
         "unliquidation", "021", {}, KV_FOREIGN_BODY, Answer::Rows, "FUnliquidation", "FUnliquidationResponse"},
    },
};

}  // namespace

NB_MODULE(rindal, m) {
    m.doc() = "國外帳務查詢";
    define_service<rindal>(m);
}
