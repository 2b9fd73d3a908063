// Settings of a simulated cluster for the length of a scope. Each value is
// written "value|undo": value is set now, undo when the scope ends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim_cluster.h"

namespace updtest {

using SettingList = std::vector<std::pair<std::string, std::string>>;

class ScopedSettings {
public:
    ScopedSettings(const qelsim::testing::SimCluster &cluster, SettingList settings)
        : cluster_(cluster), undo_(std::move(settings))
    {
        for (auto &[k, v] : undo_) {
            EXPECT_EQ(cluster_.set(k, v.substr(0, v.find('|'))), "") << k;
            v = v.substr(v.find('|') + 1);
        }
    }
    ~ScopedSettings()
    {
        for (auto &[k, v] : undo_)
            cluster_.set(k, v);
    }
    ScopedSettings(const ScopedSettings &) = delete;
    ScopedSettings &operator=(const ScopedSettings &) = delete;

private:
    const qelsim::testing::SimCluster &cluster_;
    SettingList undo_;
};

} // namespace updtest
