#pragma once

#include <QWebEnginePage>

namespace lumedrix {

// The main window's page: stays on the app origin, opens no windows, and grants the camera and the
// microphone to the app's own page only (never to the exam frame).
class WebPage final : public QWebEnginePage {
    Q_OBJECT
public:
    WebPage(QWebEngineProfile* profile, QObject* parent);

protected:
    bool acceptNavigationRequest(QUrl const& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    void on_permission_requested(QUrl const& origin, Feature feature);
};

} // namespace lumedrix
