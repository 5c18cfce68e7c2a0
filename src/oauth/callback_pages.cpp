/*
 * Builds the callback server's two fixed HTML answers at compile time by joining shared literal
 * fragments (head, base styles, text styles, link styles, body start, footer links, page end) with
 * page-specific pieces. join copies each literal without its terminating NUL into one std::array,
 * and view exposes that array as a string_view, so the exported pages are views into constant
 * storage with no terminator of their own. The success page adds a scale-in logo animation, a
 * green badge and a redirect script. The error page dims the logo and adds a red badge, two
 * buttons and a list of suggestions.
 */
#include "oauth/callback_pages.hpp"

#include <array>
#include <cstddef>

namespace tandemix::oauth {

namespace {

// Joins string literals at compile time, so both pages share their chrome
// and still stay constants with no start-up work.
template <std::size_t... N>
constexpr auto join(const char (&... parts)[N]) {
  // Each N counts its literal's NUL, so the size is the sum minus one for each part: "abc" (4) and
  // "hello" (6) give 3 + 5 = 8 chars.
  std::array<char, (N + ...) - sizeof...(N)> out{};
  // Write position carried across all parts; the comma fold below calls append left to right, so
  // the parts land in argument order.
  std::size_t at = 0;
  auto append = [&](const char* part, std::size_t size) {
    // i + 1 < size stops before each part's last char, the NUL; a part of size 1 (an empty
    // literal) adds nothing.
    for (std::size_t i = 0; i + 1 < size; ++i) out[at++] = part[i];
  };
  (append(parts, N), ...);
  // out holds no trailing NUL.
  return out;
}

// The view's length is N, the full array, which equals the joined text length because join dropped
// every NUL.
template <std::size_t N>
constexpr std::string_view view(const std::array<char, N>& text) {
  // The result is not NUL-terminated, so it must not be passed where a C string is expected.
  return {text.data(), N};
}

// The document head up to the title.
constexpr char kHead[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
)HTML";
// Fonts, reset, page layout and the fade-in.
constexpr char kBaseStyles[] = R"HTML(  <link rel="preconnect" href="https://fonts.googleapis.com">
  <link href="https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600&display=swap" rel="stylesheet">
  <style>
    * { box-sizing: border-box; margin: 0; padding: 0; }
    body {
      background: #ffffff; color: #09090b;
      font-family: 'Inter', -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, sans-serif;
      min-height: 100vh; display: flex; align-items: center; justify-content: center;
    }
    .container {
      max-width: 420px; width: 100%; padding: 2rem; text-align: center;
      animation: fadeIn 0.4s ease-out;
    }
    @keyframes fadeIn { from { opacity: 0; transform: translateY(10px); } to { opacity: 1; transform: translateY(0); } }
)HTML";
// Shared heading and paragraph styles; each page puts its own .badge rule after this fragment.
constexpr char kTextStyles[] =
    R"HTML(    h1 { font-size: 1.5rem; font-weight: 600; margin-bottom: 0.5rem; }
    p { color: #71717a; font-size: 0.875rem; line-height: 1.5; margin-bottom: 1.5rem; }
)HTML";
// Sizes the icon inside .badge; both joins place it after their page's .badge rule so it applies
// to the badge each page defines.
constexpr char kBadgeIconStyle[] = R"HTML(    .badge svg { width: 14px; height: 14px; }
)HTML";
// The footer links with their underline on hover.
constexpr char kLinkStyles[] =
    R"HTML(    .links { margin-top: 2rem; padding-top: 1.5rem; border-top: 1px solid #e4e4e7; display: flex; justify-content: center; gap: 1.5rem; }
    .links a { color: #71717a; font-size: 0.8125rem; text-decoration: none; position: relative; }
    .links a::after { content: ''; position: absolute; left: 0; bottom: -2px; width: 0; height: 1px; background: #ff5b00; transition: width 0.15s ease; }
    .links a:hover { color: #ff5b00; }
    .links a:hover::after { width: 100%; }
)HTML";
// From the end of the head to the logo.
constexpr char kBodyStart[] = R"HTML(</head>
<body>
  <div class="container">
    <svg class="logo" viewBox="0 0 64 64" fill="none" xmlns="http://www.w3.org/2000/svg" aria-hidden="true">
      <rect x="4" y="4" width="56" height="56" rx="14" fill="currentColor"/>
      <circle cx="32" cy="30" r="13" stroke="#ffffff" stroke-width="5"/>
      <path d="M40 38 L48 46" stroke="#ffffff" stroke-width="5" stroke-linecap="round"/>
    </svg>
)HTML";
// The footer with the links both pages carry first.
constexpr char kLinksStart[] = R"HTML(    <div class="links">
      <a href="https://quillmar.app/docs" target="_blank" rel="noopener noreferrer">Documentation</a>
      <a href="https://quillmar.app/support" target="_blank" rel="noopener noreferrer">Support</a>
)HTML";
// Closes .links, .container, body and html; each page's own last footer link goes between
// kLinksStart and this.
constexpr char kPageEnd[] = R"HTML(    </div>
  </div>
</body>
</html>
)HTML";

// Fragment order matters: every style fragment lies between kBaseStyles and the closing style tag,
// and the redirect script sits in the head before kBodyStart closes it.
constexpr auto kSuccessText = join(
    kHead,
    R"HTML(  <title>Login Successful - Quillmar Tandemix</title>
)HTML",
    kBaseStyles,
    R"HTML(    @keyframes scaleIn { from { transform: scale(0.9); opacity: 0; } to { transform: scale(1); opacity: 1; } }
    .logo { width: 64px; height: 64px; margin: 0 auto 1.5rem; color: #6961eb; animation: scaleIn 0.3s ease-out 0.1s both; }
)HTML",
    kTextStyles,
    R"HTML(    .badge {
      display: inline-flex; align-items: center; gap: 0.375rem; padding: 0.375rem 0.75rem;
      background: #dcfce7; border: 1px solid #bbf7d0; color: #15803d; border-radius: 6px;
      font-size: 0.8125rem; font-weight: 500;
    }
)HTML",
    kBadgeIconStyle, kLinkStyles,
    R"HTML(  </style>
  <script>
    setTimeout(function () { window.location.href = 'quillmar://auth-success'; }, 500);
  </script>
)HTML",
    kBodyStart,
    R"HTML(    <h1>Welcome to Quillmar Tandemix</h1>
    <p>You've successfully authenticated. You can now close this tab.</p>
    <div class="badge">
      <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
        <path d="M22 11.08V12a10 10 0 1 1-5.93-9.14"/><polyline points="22 4 12 14.01 9 11.01"/>
      </svg>
      Authentication Successful
    </div>
)HTML",
    kLinksStart,
    R"HTML(      <a href="https://quillmar.app" target="_blank" rel="noopener noreferrer">quillmar.app</a>
)HTML",
    kPageEnd);

// Like the success page but with no redirect script; its .badge rule adds a bottom margin, and it
// adds .buttons and .solutions rules. "Return to App" calls window.close() and "Try Again" reloads
// the tab.
constexpr auto kErrorText = join(
    kHead,
    R"HTML(  <title>Authentication Failed - Quillmar Tandemix</title>
)HTML",
    kBaseStyles,
    R"HTML(    .logo { width: 64px; height: 64px; margin: 0 auto 1.5rem; color: #6961eb; opacity: 0.5; }
)HTML",
    kTextStyles,
    R"HTML(    .badge {
      display: inline-flex; align-items: center; gap: 0.375rem; padding: 0.375rem 0.75rem;
      background: #fef2f2; border: 1px solid #fecaca; color: #dc2626; border-radius: 6px;
      font-size: 0.8125rem; font-weight: 500; margin-bottom: 1.5rem;
    }
)HTML",
    kBadgeIconStyle,
    R"HTML(    .buttons { display: flex; gap: 0.75rem; justify-content: center; margin-bottom: 1.5rem; }
    button { font-family: inherit; font-size: 0.875rem; font-weight: 500; padding: 0.5rem 1rem; border-radius: 6px; cursor: pointer; transition: all 0.15s ease; }
    .primary { background: #ff5b00; color: #ffffff; border: 1px solid #ff5b00; }
    .primary:hover { background: #e54e00; border-color: #e54e00; transform: translateY(-1px); }
    .secondary { background: #f4f4f5; color: #52525b; border: 1px solid #e4e4e7; }
    .solutions { background: #fafafa; border: 1px solid #e4e4e7; border-radius: 8px; padding: 1rem 1.25rem; text-align: left; }
    .solutions h2 { font-size: 0.875rem; font-weight: 600; margin-bottom: 0.5rem; }
    .solutions ul { list-style: none; }
    .solutions li { color: #71717a; font-size: 0.8125rem; line-height: 1.6; padding-left: 1rem; position: relative; }
    .solutions li::before { content: '•'; color: #a1a1aa; position: absolute; left: 0; }
)HTML",
    kLinkStyles,
    R"HTML(  </style>
)HTML",
    kBodyStart,
    R"HTML(    <h1>Authentication Failed</h1>
    <p>We couldn't complete the authentication process. This might be due to cancelled authorization or a temporary issue.</p>
    <div class="badge">
      <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
        <circle cx="12" cy="12" r="10"/><line x1="12" y1="8" x2="12" y2="12"/><line x1="12" y1="16" x2="12.01" y2="16"/>
      </svg>
      Authentication Error
    </div>
    <div class="buttons">
      <button class="primary" onclick="window.close()">Return to App</button>
      <button class="secondary" onclick="window.location.reload()">Try Again</button>
    </div>
    <div class="solutions">
      <h2>Common Solutions</h2>
      <ul>
        <li>Make sure you're using the correct Google account</li>
        <li>Check that your organization allows Quillmar access</li>
        <li>Clear your browser cookies and try again</li>
        <li>Try using a different browser</li>
      </ul>
    </div>
)HTML",
    kLinksStart,
    R"HTML(      <a href="https://status.quillmar.app" target="_blank" rel="noopener noreferrer">System Status</a>
)HTML",
    kPageEnd);

}  // namespace

// Views over namespace-scope constexpr arrays, whose static storage keeps them valid for the whole
// run of the program.
const std::string_view kSuccessPage = view(kSuccessText);
const std::string_view kErrorPage = view(kErrorText);

}  // namespace tandemix::oauth
