# Which native libraries each module links beyond the interpreter helpers.
# Every line names modules by dotted name or by folder; a line that matches
# no module fails the build.

# Certificates, signatures, keys and ciphers: C++ over OpenSSL.
find_package(OpenSSL 3 REQUIRED)
kv_library(korvane_cert cert OpenSSL::SSL OpenSSL::Crypto)
kv_link(korvane.quenlo.jelvast korvane_cert)
kv_link(korvane.quenlo.quenlo korvane_cert)
kv_link(korvane.core.sign korvane_cert)
kv_link(korvane.core.crypto korvane_cert)

# HTTP(S): C++ over libcurl.
find_package(CURL REQUIRED)
kv_library(korvane_http http CURL::libcurl)
kv_link(korvane.core.hobrin korvane_http)

# Order logic of both trading sides and their trade records.
kv_library(korvane_orderkit orderkit)
kv_link(korvane.trade.brisen korvane_orderkit)
kv_link(korvane.trade.ostrim korvane_orderkit)
kv_link(korvane.trade.ulvada korvane_orderkit)
kv_link(korvane.trade.yorvix korvane_orderkit)

# Quote records and the decoding they share: C++ over the interpreter only.
kv_library(korvane_quotekit quotekit)
kv_link(korvane.quote.* korvane_quotekit)

# The life cycle the TCP services share.
kv_library(korvane_service service)
kv_link(korvane.quote.lumaro korvane_service)
kv_link(korvane.quote.sevrin korvane_service)
kv_link(korvane.quote.tavelo korvane_service)
kv_link(korvane.trade.morpex korvane_service)
kv_link(korvane.trade.nuvart korvane_service)

# The trading core: report channel, order entry, queries and reload of the
# two trading services, over the service life cycle.
kv_library(korvane_tradekit tradekit korvane_service)
kv_link(korvane.trade.morpex korvane_tradekit)
kv_link(korvane.trade.nuvart korvane_tradekit)

# The account services and their record modules: one life cycle, one query
# engine and one way of reading answer rows.
kv_library(korvane_accountkit accountkit)
kv_link(korvane.account.* korvane_accountkit)

# The market-data path from the socket to the script's callback is built for
# speed rather than size (a later -O wins over the size default).
target_compile_options(korvane_quote_lumaro PRIVATE -O2)
target_compile_options(korvane_quotekit PRIVATE -O2)
target_compile_options(korvane_quote_tavelo PRIVATE -O2)
