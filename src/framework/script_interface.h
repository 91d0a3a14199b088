#pragma once
// The global script interface that the framework injects into the top frame
// of its own pages (never into frames), as `window.__MARROWBY__`:
//
//   invoke(cmd, args = {})            -> Promise: the command's JSON answer
//                                        (null for none); rejects with the
//                                        error text (a plain string)
//   listen(event, handler)            -> Promise<unlisten()>; handler gets
//                                        {event, id, payload}
//   core.invoke                        same as invoke
//   event.listen / event.once / event.emit(event, payload)
//   window.getCurrentWindow()         -> { label,
//        innerSize() / outerSize()     -> {width, height} in physical pixels
//        scaleFactor()                 -> number
//        isMaximized() / isFullscreen()-> boolean
//        title()                       -> text
//        onResized(handler)            -> Promise<unlisten()>; payload
//                                         {width, height} physical pixels
//        setResizable(bool), setMinSize({width, height} | null),
//        setSize({width, height}), center(), maximize()   (logical pixels)
//      }
//   app.getName() / getVersion() / getIdentifier()
//   opener.openUrl(url) / revealItemInDir(path)
//   dialog.message(text, {title, kind}) / ask / confirm -> boolean
//   dialog.open({title, directory, multiple}) / save({title, defaultPath})
//                                     -> path(s) or null
//   updater.check({timeout})          -> null or an update {version,
//                                        currentVersion, date, notes,
//        downloadAndInstall(onEvent)   -> Promise<null> once installed;
//                                         onEvent gets {event: "Started",
//                                         data: {contentLength}}, {event:
//                                         "Progress", data: {chunkLength}},
//                                         {event: "Finished"} }
//
// Every framework call goes through the same gate as the application's
// commands, keyed "<area>:<operation>" (see framework::ops); calls the
// capability does not grant reject with "Command {} not allowed by ACL".
// Each call is posted as {secret, cmd, args: JSON text} (see page_call.h) and
// carries the per-launch secret that only this injected script knows;
// messages without it are refused before their arguments are read, which
// keeps framed pages (that can reach the message handler directly) away from
// every command.
#include <string>
#include <string_view>

namespace marrowby::framework {

// The name of the script message handler the interface posts to.
inline constexpr std::string_view kBridgeHandlerName = "marrowby";
// The event the window emits after its size changed.
inline constexpr std::string_view kWindowResizedEvent = "framework://window-resized";

// The interface's source with the secret and window label filled in. `secret`
// must be hex text.
std::string script_interface_source(std::string_view secret, std::string_view window_label);

// A script that hands one event to the page's listeners (for evaluation in
// the page's top frame).
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace marrowby::framework
