#pragma once
// Two answers the console reads before anyone logs in; neither looks at the session, the tree name of
// the path or the method. Their route rows set the JSON content type (frame::WithoutSession).
#include "http/request.hpp"
#include "http/response.hpp"

namespace quellis::braskConfig {

// {"BraskAuthUrl","BraskLogoutUrl","BraskRedirectUrl","ClientID"}: the provider settings.
void GetBraskConfiguration(http::Request& request, http::Response& response);
// {"BraskMode"}: the setting as it stands.
void GetLoginMode(http::Request& request, http::Response& response);

}  // namespace quellis::braskConfig
