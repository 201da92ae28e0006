// The module-level estimation records and the shared error helpers.
#include "mirvola.h"

#include <sstream>

// Created in this order at load time, destroyed in reverse at unload.
AGreturn AGreturnv;
AGreturn AGreturnva;
AGreturn AGreturnva1;
AGreturn AGreturnva2;
LCreturn LCreturnv;
LCreturn LCreturnva;
LCreturn LCreturnva1;
LCreturn LCreturnva2;

void index_error(const char* what) { throw std::out_of_range(what); }

void size_error(const char* op, arma::uword r1, arma::uword c1,
                arma::uword r2, arma::uword c2) {
  std::ostringstream s;
  s << op << ": incompatible matrix dimensions: " << r1 << "x" << c1 << " and "
    << r2 << "x" << c2;
  throw std::logic_error(s.str());
}

void arg_error(const std::string& msg) { throw std::invalid_argument(msg); }
