// The landing page the browser shows after sign-in.
#include <fmt/format.h>

#include "app_core/media_server/oauth_server.h"

namespace app_core::media_server {

std::string login_success_page(std::string_view brand_name, std::string_view deep_link_prefix) {
  // {0}: the brand name, {1}: the deep-link prefix ("velmora-desktop://").
  return fmt::format(R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>{0} Login Success</title>
  <script>
    window.onload = function () {{
      window.location.href = "{1}oauth/callback";
      setTimeout(function () {{
        document.getElementById("message").style.display = "block";
      }}, 1500);
    }};
    function closeWindow() {{
      window.close();
    }}
  </script>
  <style>
    body {{
      font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
      display: flex;
      justify-content: center;
      align-items: center;
      height: 100vh;
      margin: 0;
      background-color: #121212;
      color: #e0e0e0;
    }}
    .card {{
      background-color: #1e1e1e;
      border-radius: 16px;
      padding: 40px;
      box-shadow: 0 10px 25px rgba(0, 0, 0, 0.5);
      text-align: center;
      max-width: 400px;
      width: 90%;
      border: 1px solid #333;
    }}
    h2 {{
      color: #ffffff;
      margin-top: 0;
      font-size: 24px;
      font-weight: 600;
      margin-bottom: 16px;
    }}
    p {{
      color: #a0a0a0;
      margin: 16px 0;
      line-height: 1.6;
      font-size: 16px;
    }}
    .button {{
      display: inline-block;
      background-color: #3b82f6;
      color: white;
      padding: 12px 32px;
      border-radius: 8px;
      text-decoration: none;
      font-weight: 500;
      margin-top: 24px;
      transition: all 0.2s;
      border: none;
      cursor: pointer;
      font-size: 16px;
    }}
    .button:hover {{
      background-color: #2563eb;
      transform: translateY(-1px);
    }}
    #message {{
      display: none;
      margin-top: 24px;
      font-size: 14px;
      color: #6b7280;
      padding-top: 16px;
      border-top: 1px solid #333;
    }}
    .icon {{
      font-size: 48px;
      margin-bottom: 24px;
    }}
  </style>
</head>
<body>
  <div class="card">
    <div class="icon">🎉</div>
    <h2>You're connected to {0}</h2>
    <p>Your account is now successfully linked. You can close this window and return to the application.</p>
    <button class="button" onclick="closeWindow()">Close window</button>
    <div id="message">
      <p>If you aren't automatically redirected, please manually switch back to the <strong>{0}</strong> window.</p>
    </div>
  </div>
</body>
</html>
)PAGE",
                     brand_name, deep_link_prefix);
}

}  // namespace app_core::media_server
