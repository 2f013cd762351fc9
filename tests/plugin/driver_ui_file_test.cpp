// The dialog description file rotundaII.ui, which the host reads to build
// the settings dialog: every control the driver uses is there under its
// exact name with a fitting widget class, the debounce list has its 24
// entries, and the two radio buttons form one exclusive pair.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "plugin/hxdome.h"
#include "support/fake_dialog.h"
#include "support/fakes.h"

namespace {

struct UiFile : ::testing::Test {
    pugi::xml_document doc;
    std::map<std::string, pugi::xml_node> widgets;  // by name
    std::vector<std::string> duplicates;

    void SetUp() override {
        const pugi::xml_parse_result parsed = doc.load_file(ROTUNDA_UI_PATH);
        ASSERT_TRUE(parsed) << ROTUNDA_UI_PATH << ": " << parsed.description();
        for (const pugi::xpath_node& x : doc.select_nodes("//widget")) {
            const std::string name = x.node().attribute("name").value();
            if (!widgets.emplace(name, x.node()).second) duplicates.push_back(name);
        }
    }

    std::string widgetClass(const std::string& name) const {
        auto it = widgets.find(name);
        return it == widgets.end() ? "<missing>" : it->second.attribute("class").value();
    }

    // The value element of a property of a widget, or an empty node.
    static pugi::xml_node property(pugi::xml_node widget, const char* name) {
        return widget.find_child_by_attribute("property", "name", name).first_child();
    }
};

TEST_F(UiFile, IsADesignerFileWithUniqueNames) {
    const pugi::xml_node ui = doc.child("ui");
    ASSERT_TRUE(ui);
    EXPECT_STREQ(ui.attribute("version").value(), "4.0");
    const pugi::xml_node top = ui.child("widget");
    EXPECT_STREQ(top.attribute("class").value(), "QDialog");
    EXPECT_STREQ(ui.child_value("class"), top.attribute("name").value());
    EXPECT_TRUE(duplicates.empty()) << duplicates.front();
}

TEST_F(UiFile, EveryControlWithItsClass) {
    const std::map<std::string, std::string> expected{
        {"hasShutterCtrl", "QCheckBox"},
        {"groupBoxShutter", "QGroupBox"},
        {"openUpperShutterOnly", "QCheckBox"},
        {"isRoolOffRoof", "QCheckBox"},
        {"radioButtonShutterAnyAz", "QRadioButton"},
        {"radioButtonShutterPark", "QRadioButton"},
        {"ParkedCharging", "QCheckBox"},
        {"pushButton", "QPushButton"},
        {"comboBox", "QComboBox"},
        {"pushButton_2", "QPushButton"},
        {"ticksPerRev", "QSpinBox"},
        {"homePosition", "QDoubleSpinBox"},
        {"parkPosition", "QDoubleSpinBox"},
        {"pushButtonOK", "QPushButton"},
        {"pushButtonCancel", "QPushButton"},
    };
    for (const auto& [name, cls] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(widgetClass(name), cls);
    }
    // Only plain widget classes, so every host can build the dialog.
    const std::set<std::string> allowed{"QDialog",   "QCheckBox", "QRadioButton",   "QGroupBox", "QComboBox",
                                        "QSpinBox",  "QDoubleSpinBox", "QPushButton", "QLabel"};
    for (const auto& [name, node] : widgets) EXPECT_TRUE(allowed.count(node.attribute("class").value())) << name;
}

TEST_F(UiFile, DebounceListHasTwentyFourEntriesOfTenMilliseconds) {
    const pugi::xml_node combo = widgets["comboBox"];
    ASSERT_TRUE(combo);
    std::vector<std::string> texts;
    for (const pugi::xml_node item : combo.children("item"))
        texts.push_back(item.find_child_by_attribute("property", "name", "text").child_value("string"));
    ASSERT_EQ(texts.size(), 24u);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(texts[static_cast<std::size_t>(i)], std::to_string(i * 10 + 20) + " ms");
    // Starts at the controller's default of 120 ms.
    EXPECT_STREQ(property(combo, "currentIndex").child_value(), "10");
}

TEST_F(UiFile, RadioButtonsAreOneExclusivePair) {
    const pugi::xml_node anyAz = widgets["radioButtonShutterAnyAz"];
    const pugi::xml_node park = widgets["radioButtonShutterPark"];
    ASSERT_TRUE(anyAz);
    ASSERT_TRUE(park);
    // Same parent widget (auto-exclusive siblings) ...
    auto parentWidget = [](pugi::xml_node n) {
        for (n = n.parent(); n && std::string(n.name()) != "widget"; n = n.parent()) {
        }
        return n;
    };
    EXPECT_EQ(parentWidget(anyAz), parentWidget(park));
    for (pugi::xml_node radio : {anyAz, park}) {
        EXPECT_STRNE(property(radio, "autoExclusive").child_value(), "false");
    }
    // ... and one declared button group, exclusive (the default).
    auto group = [](pugi::xml_node n) {
        return std::string(n.find_child_by_attribute("attribute", "name", "buttonGroup").child_value("string"));
    };
    ASSERT_FALSE(group(anyAz).empty());
    EXPECT_EQ(group(anyAz), group(park));
    const pugi::xml_node declared =
        doc.child("ui").child("buttongroups").find_child_by_attribute("buttongroup", "name", group(anyAz).c_str());
    ASSERT_TRUE(declared);
    EXPECT_STRNE(declared.find_child_by_attribute("property", "name", "exclusive").child_value("bool"), "false");
    // Exactly one of them starts checked, so reading back "any azimuth"
    // reflects what the driver set on the other one.
    auto checked = [&](pugi::xml_node n) { return std::string(property(n, "checked").child_value()) == "true"; };
    EXPECT_NE(checked(anyAz), checked(park));
}

TEST_F(UiFile, NumericFieldsCoverTheValuesTheDriverShows) {
    struct Case {
        const char* name;
        double lowest;   // must be allowed
        double highest;  // must be allowed
    };
    for (const Case& c : {Case{"ticksPerRev", 1, 65535}, Case{"homePosition", 0, 359.9},
                          Case{"parkPosition", -1, 359.9}}) {
        SCOPED_TRACE(c.name);
        const pugi::xml_node w = widgets[c.name];
        ASSERT_TRUE(w);
        EXPECT_LE(property(w, "minimum").text().as_double(), c.lowest);
        EXPECT_GE(property(w, "maximum").text().as_double(), c.highest);
    }
    // Ticks per revolution is never below one.
    EXPECT_GE(property(widgets["ticksPerRev"], "minimum").text().as_int(), 1);
}

// Every control the driver touches in a full session (fill, calibration,
// debounce change, read back) must exist in the file; a misspelt name on
// either side would leave a control dead.
TEST_F(UiFile, HoldsEveryControlTheDriverTouches) {
    fakes::DriverRig<HxDome> rig;
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    rig.dialog.script = [&](fakes::ScriptedDialog& dlg) {
        dlg.setCheckedState("hasShutterCtrl", true);
        dlg.click("pushButton");
        dlg.timer(4);
        dlg.click("pushButton_2");
        rig.controller.azimuth = 5;
        dlg.click("pushButton");
        dlg.timer();
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    const auto touched = rig.dialog.touchedControls();
    EXPECT_GE(touched.size(), 14u);
    for (const auto& name : touched) EXPECT_TRUE(widgets.count(name)) << name;
    // The buttons whose clicks the driver handles.
    for (const char* button : {"pushButton", "pushButton_2", "pushButtonCancel"})
        EXPECT_EQ(widgetClass(button), "QPushButton") << button;
}

}  // namespace
