#pragma once
// Small helpers shared by the benchmark programs.
#include <algorithm>
#include <vector>

namespace k7t::bench {

// The median of the samples (the upper one of the middle two), 0 for none.
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace k7t::bench
