// Bar history over HTTP, the same request for every quote service: the
// checks of count and range, the route (every value percent-encoded, so
// that no value can add or cut a query key), one GET through the service's
// bar-history client (which sends the token header) and the rows as bar
// records.  What differs between the services is the begin line and how the
// product is named: a `BarRequest`.
#pragma once

#include "quotekit/queries.hpp"
#include "support/args.hpp"
#include "support/globals.hpp"

#include <vector>

namespace kv::quotekit {
namespace nb = nanobind;

struct BarRequest {
    const char *owner;             // the class, for argument errors ("Lumaro")
    std::vector<const char *> product;   // the parameters naming the product, between productkind and count
    const char *product_doc;       // their rows in the help text
    std::vector<Piece> begin;      // the begin line: each text, then its argument's text form
    std::size_t interval, start, end, kind, count;   // argument indexes (self is 0)
    nb::object (*productid)(Args a);                  // the product's text in the route
    kv::ModuleGlobals *globals = nullptr;             // `Error`, `BarData`, `BarDataResponse`
};

// get_history_bardata's body.
nb::object history_bars(const BarRequest &r, Args a);

// Adds get_history_bardata(self, interval, startdate, enddate, productkind,
// <product...>, count) to a class body.
void define_bars(nb::module_ m, nb::handle body, BarRequest &r);

}  // namespace kv::quotekit
