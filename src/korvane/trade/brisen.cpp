// Domestic futures order logic: the order-state vocabulary, the order packet
// and report records, sequence numbers, order tracking and report
// application, on the order kit.
#include "orderkit/kit.hpp"

NB_MODULE(brisen, m) { kv::orderkit::define_engine(m, kv::orderkit::domestic); }
