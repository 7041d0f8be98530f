#include "host/stream_error.h"

namespace kv {

std::string_view description(StreamError error) {
    switch (error) {
        case StreamError::encoder:
            return "Impossibile avviare l'encoder video.";
        case StreamError::noDisplay:
            return "Nessuno schermo disponibile.";
        case StreamError::noWindow:
            return "L'app selezionata non ha finestre visibili.";
        case StreamError::noApp:
            return "App non trovata.";
        case StreamError::accessibility:
            return "Sul computer attiva il bus di accessibilità (at-spi2-core) per Korvaline.";
    }
    return "Impossibile avviare l'encoder video.";
}

}  // namespace kv
