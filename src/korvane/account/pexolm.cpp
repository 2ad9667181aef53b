// The domestic futures account service: margin, positions, open-position
// summary, and the requests that combine or split option positions and
// offset long and short positions held side by side.
#include "accountkit/account.hpp"

namespace nb = nanobind;

namespace {

using namespace kv::accountkit;
using namespace kv::accountkit::body;

// Describes five account requests as data, which define_service turns into the module's contents
// when Python imports it. Within an entry, the numbers in begin, strikes, actno and arg() are
// positions in that entry's params, so inserting or reordering a parameter means renumbering all
// of them. strike() counts positions in strikes instead: in get_combine, strike 1 picks the entry
// for parameter 10, strikeprice2. The row and reply names are texts that match attributes of
// korvane.account.ulvada, so the compiler cannot catch a mismatch.
Service pexolm{
    "Pexolm", "pexolm.txt", "auth_pexolm", "pexolm_limit_counts", "pexolm_server_list", "查無主機",
    /*report_then_log=*/true, "korvane.account.ulvada",
    {
        {.name = "get_margin",
         .params = {{"actno"}, {"currency"}},
         .actno = 0,
         .begin = {{"get_margin actno", 0}, {" currency", 1}, {" begin"}},
         .label = "margin",
         .code = "107",
         .strikes = {},
         .body = {arg("TAG0", 0), company("TAG1"), text("TAG2"), text("TAG3"), arg("TAG4", 1), text("TAG5"),
                  text("TAG6")},
         .answer = Answer::First,
         .row = "DMargin",
         .reply = "DMarginResponse",
         .error_by_keyword = true},
        {.name = "get_position",
         .params = {{"actno"}, {"groupid", ""}, {"trader", ""}},
         .actno = 0,
         .begin = {{"get_position actno", 0}, {" groupid", 1}, {" trader", 2}, {" begin"}},
         .label = "position",
         .code = "103",
         .strikes = {},
         .body = {arg("TAG0", 0), company("TAG1"), text("TAG2"), text("TAG3"), text("TAG4"), text("TAG5")},
         .answer = Answer::Rows,
         .row = "DPosition",
         .reply = "DPositionResponse"},
        {.name = "get_unliquidation",
         .params = {{"actno"}, {"currency", ""}, {"action", "3"}, {"sort", ""}},
         .actno = 0,
         .begin = {{"get_unliquidation actno", 0}, {" currency", 1}, {" action", 2}, {" sort", 3}, {" begin"}},
         .label = "unliquidation",
         .code = "102",
         .strikes = {},
         .body = {arg("TAG0", 0), company("TAG1"), text("TAG2"), text("TAG3"), arg("TAG4", 1), arg("TAG5", 2),
                  text("TAG6"), text("TAG7"), arg("TAG8", 3)},
         .answer = Answer::Rows,
         .row = "DUnliquidation",
         .reply = "DUnliquidationResponse"},
        {.name = "get_combine",
         .params = {{"type"}, {"actno"}, {"comno1"}, {"comym1"}, {"strikeprice1"}, {"callput1"}, {"bs1"}, {"qty1"},
                    {"comno2"}, {"comym2"}, {"strikeprice2"}, {"callput2"}, {"bs2"}, {"qty2"}},
         .actno = 1,
         .begin = {{"get_combine actno", 1}, {" comno1", 2}, {" , comym1 ", 3}, {", strikeprice1", 4},
                   {" ,callput1", 5}, {",bs1", 6}, {",qty1", 7}, {",comno2", 8}, {",comym2", 9},
                   {",strikeprice2", 10}, {",callput2", 11}, {",bs2", 12}, {",qty2", 13}, {" begin"}},
         .label = "combine",
         .code = "119",
         .strikes = {{4, "strikeprice1 必須為數值"}, {10, "strikeprice2 必須為數值"}},
         .body = {company("TAG0"), arg("TAG1", 1), arg("TAG2", 0), text("TAG3", "0001"), text("TAG4", "0001"),
                  arg("TAG5", 2), arg("TAG6", 3), strike("TAG7", 0), arg("TAG8", 5), arg("TAG9", 6),
                  arg("TAG10", 7), arg("TAG11", 8), arg("TAG12", 9), strike("TAG13", 1), arg("TAG14", 11),
                  arg("TAG15", 12), arg("TAG16", 13), text("TAG17"), text("TAG18"), text("TAG19")},
         .answer = Answer::Verdict,
         .row = nullptr,
         .reply = "Response"},
        {.name = "get_net",
         .params = {{"actno"}},
         .actno = 0,
         .begin = {{"get_net actno", 0}, {"  begin"}},
         .label = "net",
         .code = "120",
         .strikes = {},
         .body = {company("TAG0"), arg("TAG1", 0), text("TAG2", "2"), text("TAG3", "0001"), text("TAG4", "0001"),
                  text("TAG5"), text("TAG6"), text("TAG7"), text("TAG8"), text("TAG9"), text("TAG10"),
                  text("TAG11")},
         .answer = Answer::Verdict,
         .row = nullptr,
         .reply = "Response"},
    },
};

}  // namespace

// The first argument becomes part of the PyInit_ symbol that the interpreter looks for, so it has
// to stay equal to the extension module's file name. In get_combine the account is parameter 1,
// because type comes first; the other four requests have it at 0. Both requests with
// Answer::Verdict have a null row and share the reply name Response, since no record is built for
// them.
NB_MODULE(pexolm, m) {
    m.doc() = "國內帳務查詢";
    // The service table has static storage, so it stays valid after this init function returns.
    define_service(m, pexolm);
}
