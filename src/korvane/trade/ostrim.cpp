// Foreign futures order logic: the order-state vocabulary, the order packet
// and report records, sequence numbers, order tracking and report
// application, on the order kit.
#include "orderkit/kit.hpp"

NB_MODULE(ostrim, m) { orderkit::define_engine(m, orderkit::foreign); }
