// Securities quote records: basic data of listed and over-the-counter
// stocks, the latest auction quote with its five-level book, opening and
// closing prices, index values, and the reply record of each query.
//
// Each quote record is built from the list of a securities record's fields
// after its format code.  Basic data keeps every element as received; the
// other records turn prices into floats and volumes into ints with the
// interpreter's own float() and int().
#include "quotekit/records.hpp"
#include "quotekit/securities.hpp"

namespace nb = nanobind;

namespace {

using namespace kv::quotekit::securities;

kv::Record base{.qualname = "BaseData", .doc = KV_OWN_LINE("個股基本資料回覆"), .columns = kBase};
kv::Record otc_base{.qualname = "OTCBaseData", .doc = "\n   上櫃股票個股基本資料 \n    ", .columns = kOtcBase};
kv::Record tick{.qualname = "TickData", .doc = KV_OWN_LINE("個股競價交易即時行情資訊"), .columns = kTick};
kv::Record open_close{
    .qualname = "TickDataOpenClose", .doc = KV_OWN_LINE("個股競價交易開(收)盤價資料"), .columns = kOpenClose};
kv::Record index_data{.qualname = "IndexData", .doc = KV_OWN_LINE("指數資料"), .columns = kIndex};

// In the order the module defines them.
const kv::ReplySpec kReplies[] = {
    {"BaseDataResponse", "BaseData", KV_OWN_LINE("查詢個股基本資料回覆物件")},
    {"TickDataResponse", "TickData", KV_OWN_LINE("查詢個股競價交易即時行情資訊回覆物件")},
    {"TickDataOpenCloseResponse", "TickDataOpenClose", KV_OWN_LINE("查詢個股競價交易開(收)盤價資料回覆物件")},
    {"IndexDataResponse", "IndexData", KV_OWN_LINE("查詢指數回覆物件")},
    {"OTCBaseDataResponse", "OTCBaseData", KV_OWN_LINE("查詢上櫃股票個股基本資料回覆物件")},
};

}  // namespace

NB_MODULE(axmera, m) {
    kv::reexport(m, "korvane.core.common");
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");

    kv::define_records<&base, &otc_base, &tick, &open_close, &index_data>(m);
    kv::define_replies(m, kReplies);
}
