/*
 * Builds the one settings object on the first call, thread-safely.
 */
#include "security/SecuritySettings.h"

SecuritySettings& security_settings() {
    static SecuritySettings settings;
    return settings;
}
