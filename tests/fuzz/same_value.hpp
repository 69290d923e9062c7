// Value equality for the fuzz targets: like ==, but NaN equals NaN and a float never
// equals an integer.
#pragma once

#include "vortan/value.hpp"

#include <cmath>

inline bool same_value(const vortan::Value& a, const vortan::Value& b) {
    if (a.is_number_float() || b.is_number_float()) {
        if (!a.is_number_float() || !b.is_number_float()) return false;
        const double x = a.get<double>(), y = b.get<double>();
        return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    if (a.is_array() || a.is_object()) {
        if (a.type() != b.type() || a.size() != b.size()) return false;
        auto i = a.begin();
        auto j = b.begin();
        for (; i != a.end(); ++i, ++j)
            if ((a.is_object() && i.key() != j.key()) || !same_value(*i, *j)) return false;
        return true;
    }
    return a == b;
}

