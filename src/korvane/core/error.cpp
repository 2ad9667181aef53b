// User-facing message texts, read by name at the moment of a refusal.
#include "support/support.hpp"

namespace nb = nanobind;

namespace {

// Holds two tables of message codes with their Chinese texts and publishes them to Python as Error
// and OrderError. At import, texts turns each table into a dict, which make_class receives to
// build the class.
const char *const kError[][2] = {
    {"MSG000", "登入成功!"},
    {"MSG001", "使用者密碼未設定!"},
    {"MSG002", "密碼不能為空!"},
    {"MSG003", "密碼錯誤,請重新輸入!"},
    {"MSG004", "查無此使用者,請重新輸入!"},
    {"MSG005", "該帳號不允許操作!"},
    {"MSG006", "登出成功!"},
    {"MSG007", "尚未登入!"},
    {"MSG008", "無法使用API!"},
    {"MSG009", "登入失敗!"},
    {"MSG010", "查無資料!"},
    {"MSG011", "不允許操作!"},
    {"MSG012", "超過每分鐘限制!"},
    {"MSG013", "超過商品數限制!"},
    {"MSG014", "尚未連線"},
};

// Codes are numbered apart from kError: MSG004 is an unknown user there and a format error here.
// MSG006 has no row, so a code's number does not give its position.
const char *const kOrderError[][2] = {
    {"MSG000", "買賣別輸入錯誤!(B/S)"},
    {"MSG001", "委託種類輸入錯誤!(R/F/K)"},
    {"MSG002", "下單種類輸入錯誤!(Y/N/'')"},
    {"MSG003", "沖銷輸入錯誤!(Y/N)"},
    {"MSG004", "格式錯誤"},
    {"MSG005", "必輸欄位!"},
    {"MSG007", "超過委託筆數限制"},
    {"MSG008", "請輸入有效委託書號"},
    {"MSG009", "必須>0!"},
    {"MSG010", "超過單筆下單口數!"},
    {"MSG011", "CALL PUT 請輸入 期貨:空白 CALL:C PUT:P!"},
    {"MSG012", "履約價請輸入數值"},
    {"MSG013", "下單方式請輸入M:市價、L:限價、3:停損市價、4:停損限價"},
    {"MSG014", "新平倉碼請輸入Y:新倉、N：平倉"},
    {"MSG015", "當沖碼請輸入Y:當沖、N:非當沖"},
    {"MSG016", "尚未連線"},
};

template <std::size_t N>
nb::dict texts(const char *const (&table)[N][2]) {
    nb::dict d;
    // Assignment by key means that a code listed twice would keep its later text.
    for (const auto &row : table) d[row[0]] = nb::str(row[1]);
    return d;
}

}  // namespace

NB_MODULE(error, m) {
    m.attr("Error") = kv::make_class(m, "Error", texts(kError));
    m.attr("OrderError") = kv::make_class(m, "OrderError", texts(kOrderError));
}
