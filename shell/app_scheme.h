#pragma once

#include "shell/embedded_assets.h"

#include <QWebEngineUrlSchemeHandler>

namespace lumedrix {

inline constexpr char const* app_scheme = "app";
inline constexpr char const* app_host = "lumedrix";
inline constexpr char const* app_origin = "app://lumedrix";

// Must run before QApplication exists.
void register_app_scheme();

bool is_app_origin(QUrl const& url);

// Serves the embedded table under app://lumedrix/, decompressed; anything else is 404.
class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    AppSchemeHandler(std::span<EmbeddedAsset const> table, QObject* parent);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    std::span<EmbeddedAsset const> m_table;
};

} // namespace lumedrix
