#include "shell/main_window.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace lumedrix;

TEST(NavigationInput, HistoryReloadAndZoomKeysAreHeldBackAndEditingKeysAreNot)
{
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool held;
    };
    Case const cases[] = {
        { Qt::Key_Left, Qt::AltModifier, true },
        { Qt::Key_Right, Qt::AltModifier, true },
        { Qt::Key_Back, Qt::NoModifier, true },
        { Qt::Key_Forward, Qt::NoModifier, true },
        { Qt::Key_F5, Qt::NoModifier, true },
        { Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier, true },
        { Qt::Key_R, Qt::ControlModifier, true },
        { Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier, true },
        { Qt::Key_Reload, Qt::NoModifier, true },
        { Qt::Key_Refresh, Qt::NoModifier, true },
        { Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier, true },
        { Qt::Key_Plus, Qt::ControlModifier | Qt::KeypadModifier, true },
        { Qt::Key_Equal, Qt::ControlModifier, true },
        { Qt::Key_Minus, Qt::ControlModifier, true },
        { Qt::Key_0, Qt::ControlModifier, true },
        { Qt::Key_ZoomIn, Qt::NoModifier, true },
        // What a student types into an answer must still arrive.
        { Qt::Key_Left, Qt::NoModifier, false },
        { Qt::Key_Left, Qt::ControlModifier, false },
        { Qt::Key_Left, Qt::AltModifier | Qt::ShiftModifier, false },
        { Qt::Key_Backspace, Qt::NoModifier, false },
        { Qt::Key_R, Qt::NoModifier, false },
        { Qt::Key_R, Qt::ShiftModifier, false },
        { Qt::Key_Plus, Qt::ShiftModifier, false },
        { Qt::Key_Minus, Qt::NoModifier, false },
        { Qt::Key_0, Qt::KeypadModifier, false },
        { Qt::Key_Equal, Qt::NoModifier, false },
        { Qt::Key_A, Qt::ControlModifier, false },
        { Qt::Key_F4, Qt::NoModifier, false },
    };
    for (auto const& c : cases) {
        for (auto const type : { QEvent::KeyPress, QEvent::KeyRelease, QEvent::ShortcutOverride }) {
            QKeyEvent const event(type, c.key, c.modifiers);
            EXPECT_EQ(is_navigation_input(event), c.held)
                << "key " << std::hex << c.key << " modifiers " << c.modifiers.toInt() << " type " << type;
        }
    }
}

TEST(NavigationInput, BackAndForwardButtonsCtrlWheelAndPinchAreHeldBack)
{
    QPointF const at(10, 10);
    for (auto const type : { QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick }) {
        for (auto const& [button, held] : { std::pair { Qt::BackButton, true }, { Qt::ForwardButton, true },
                 { Qt::LeftButton, false }, { Qt::RightButton, false }, { Qt::MiddleButton, false } }) {
            QMouseEvent const event(type, at, at, button, button, Qt::NoModifier);
            EXPECT_EQ(is_navigation_input(event), held) << "button " << button << " type " << type;
        }
    }
    for (auto const& [modifiers, held] : { std::pair { Qt::KeyboardModifiers(Qt::ControlModifier), true },
             { Qt::ControlModifier | Qt::ShiftModifier, true }, { Qt::NoModifier, false }, { Qt::ShiftModifier, false } }) {
        QWheelEvent const event(at, at, QPoint(), QPoint(0, 120), Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        EXPECT_EQ(is_navigation_input(event), held) << "wheel with modifiers " << modifiers.toInt();
    }
    for (auto const& [gesture, held] : { std::pair { Qt::ZoomNativeGesture, true }, { Qt::SmartZoomNativeGesture, true },
             { Qt::PanNativeGesture, false }, { Qt::SwipeNativeGesture, false } }) {
        QNativeGestureEvent const event(gesture, QPointingDevice::primaryPointingDevice(), 2, at, at, at, 0.5, QPointF());
        EXPECT_EQ(is_navigation_input(event), held) << "gesture " << gesture;
    }
}
