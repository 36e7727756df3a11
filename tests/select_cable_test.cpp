// The cable selection: no dialog for one cable, the dialog for several, and the choice kept.
#include "ftiDialog/ftiDialog.h"
#include "link/cable_driver.h"
#include "link/sim_cable_driver.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using namespace k7t;

namespace {

class SilentPeer : public SimPeer {
public:
    void onHostBytes(const QByteArray&, uint64_t, SimLine&) override {}
};

// Answers the modal dialog without a modal loop: records what it offered and picks an item.
class AnsweringDialog : public TftdiDialog {
public:
    int showModal() override
    {
        ++shown;
        offered.clear();
        for (int i = 0; i < devCombo()->count(); ++i)
            offered << devCombo()->itemText(i);
        selectedWhenShown = devCombo()->currentIndex();
        if (pick >= 0)
            devCombo()->setCurrentIndex(pick);
        return QDialog::Rejected; // the choice counts however the dialog was closed
    }
    int pick = -1;
    int shown = 0;
    int selectedWhenShown = -1;
    QStringList offered;
};

struct Cables {
    explicit Cables(int count)
    {
        for (int i = 0; i < count; ++i)
            driver.addCable(QByteArray("K7T") + QByteArray::number(100 + i), peer);
    }
    SimClock clock;
    SimCableDriver driver{clock};
    ScopedCableDriver scoped{driver};
    SilentPeer peer;
};

} // namespace

TEST(SelectCable, ByNumberOfCables)
{
    struct Case {
        int cables;
        int pick;
        const char* chosen;
        QStringList offered;
    };
    const QStringList three = {"K7T100", "K7T101", "K7T102"};
    const QStringList firstTen = {"K7T100", "K7T101", "K7T102", "K7T103", "K7T104",
                                  "K7T105", "K7T106", "K7T107", "K7T108", "K7T109"};
    const Case cases[] = {
        {0, -1, "", {}},
        {1, -1, "K7T100", {}},
        {3, 2, "K7T102", three},
        {3, -1, "K7T100", three}, // left as offered: the first
        {12, 9, "K7T109", firstTen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cables);
        Cables cables(c.cables);
        AnsweringDialog dialog;
        dialog.pick = c.pick;
        QString chosen;
        selectCable(chosen, dialog);
        EXPECT_EQ(chosen, QString::fromLatin1(c.chosen));
        EXPECT_EQ(dialog.shown, c.offered.isEmpty() ? 0 : 1);
        EXPECT_EQ(dialog.offered, c.offered);
        if (!c.offered.isEmpty()) {
            EXPECT_EQ(dialog.selectedWhenShown, 0);
        }

        // the choice stands for the rest of the run: no second question
        dialog.pick = 0;
        selectCable(chosen, dialog);
        EXPECT_EQ(chosen, QString::fromLatin1(c.chosen));
        EXPECT_EQ(dialog.shown, c.offered.isEmpty() ? 0 : 1);
    }
}

// An installer swaps cables: once the chosen one is unplugged, the next choice is made as
// the first time (the only cable, or the dialog); while it stays attached it stands.
TEST(SelectCable, UnpluggedChoiceIsMadeAgain)
{
    Cables cables(2);
    AnsweringDialog dialog;
    dialog.pick = 1;
    QString chosen;
    selectCable(chosen, dialog);
    ASSERT_EQ(chosen, "K7T101");

    cables.driver.addCable("K7T200", cables.peer);
    selectCable(chosen, dialog);
    EXPECT_EQ(chosen, "K7T101") << "still attached: no question";
    EXPECT_EQ(dialog.shown, 1);

    cables.driver.pull("K7T101");
    dialog.pick = 1;
    selectCable(chosen, dialog);
    EXPECT_EQ(dialog.shown, 2);
    EXPECT_EQ(dialog.offered, (QStringList{"K7T100", "K7T200"}));
    EXPECT_EQ(chosen, "K7T200");

    cables.driver.pull("K7T200");
    selectCable(chosen, dialog);
    EXPECT_EQ(chosen, "K7T100") << "the only cable, without a question";
    EXPECT_EQ(dialog.shown, 2);

    cables.driver.pull("K7T100");
    selectCable(chosen, dialog);
    EXPECT_EQ(chosen, "K7T100") << "no cable at all: nothing to choose, the worker reports it";
}

TEST(SelectCable, ListingFailureChoosesNothing)
{
    Cables cables(3);
    cables.driver.setListingFails(true);
    AnsweringDialog dialog;
    QString chosen;
    selectCable(chosen, dialog);
    EXPECT_TRUE(chosen.isEmpty());
    EXPECT_EQ(dialog.shown, 0);
}

TEST(SelectCable, DialogForm)
{
    TftdiDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Выбор FTDI"));
    EXPECT_EQ(dialog.size(), QSize(250, 153));
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(dialog.Label1()->wordWrap());
    EXPECT_EQ(dialog.Label1()->text(), QStringLiteral("Обнаружено более 1го FTDI кабеля. Выберите серийный номер "
                                                      "кабеля, который будет использоваться утилитой:"));
    EXPECT_FALSE(dialog.devCombo()->isEditable());
    EXPECT_FALSE(dialog.devCombo()->accessibleName().isEmpty());
    EXPECT_EQ(dialog.Button1()->text(), "OK");
    EXPECT_EQ(dialog.Button1()->accessibleName(), "OK");

    // the real modal loop: "OK" closes it with the result OK
    Cables cables(2);
    QString chosen;
    QTimer::singleShot(0, &dialog, [&] {
        dialog.devCombo()->setCurrentIndex(1);
        dialog.Button1()->click();
    });
    selectCable(chosen, dialog);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(chosen, "K7T101");
}
