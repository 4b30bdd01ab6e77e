// Korvel's part of GNOME Shell (GNOME 43 and 44).
//
// GNOME Shell stops remote access (Mutter's remote-desktop and screen-cast
// sessions) whenever its session mode forbids screen casts: its lock screen
// and its login screen do. While Korvel asks for it, and only then (a paired
// laptop streams this computer), this extension keeps remote access allowed,
// so that the laptop sees the lock screen or the login screen and can type
// the password; once Korvel stops asking, or goes away, remote access is
// inhibited again where the shell wants it. It also tells Korvel which
// window lies under the pointer, for files dropped from the laptop.
//
// Its interface (on the session bus, on GNOME Shell's own connection, at
// /com/brisalt/Tolvane/Shell) answers only Korvel's process: the owner of
// the bus name com.brisalt.Tolvane.Host, as the bus tells it, when that
// connection belongs to this user or to root (the login-screen copy).
/* exported init */

const { Gio, GLib, Meta, Shell } = imports.gi;
const Main = imports.ui.main;

const VERSION = '1';
const HOST_NAME = 'com.brisalt.Tolvane.Host';
const OBJECT_PATH = '/com/brisalt/Tolvane/Shell';
const INTERFACE = `
<node>
  <interface name="com.brisalt.Tolvane.Shell">
    <method name="GetVersion">
      <arg type="s" name="version" direction="out"/>
    </method>
    <method name="KeepRemoteAccess">
      <arg type="b" name="keep" direction="in"/>
    </method>
    <method name="GetWindowAt">
      <arg type="i" name="x" direction="in"/>
      <arg type="i" name="y" direction="in"/>
      <arg type="a{sv}" name="window" direction="out"/>
    </method>
  </interface>
</node>`;

function log_(text) {
    log(`korvel: ${text}`);
}

class RemoteAccessKeeper {
    constructor() {
        this._controller = global.backend.get_remote_access_controller();
        // What the shell wants (it inhibits remote access whenever its
        // session mode forbids screen casts), and what Mutter has now.
        this._shellInhibits = Boolean(this._controller) && !global.backend.is_headless() &&
            !Main.sessionMode.allowScreencast;
        this._inhibited = this._shellInhibits;
        this._kept = false;
        if (!this._controller)
            return;
        const proto = Meta.RemoteAccessController.prototype;
        this._inhibit = proto.inhibit_remote_access;
        this._uninhibit = proto.uninhibit_remote_access;
        const keeper = this;
        // The shell calls these on session-mode changes; while remote access
        // is kept they change only what it wants, not what Mutter does, so
        // that Mutter never closes a session that is kept.
        proto.inhibit_remote_access = function () {
            if (this !== keeper._controller)
                return keeper._inhibit.call(this);
            keeper._shellInhibits = true;
            keeper._apply();
            return undefined;
        };
        proto.uninhibit_remote_access = function () {
            if (this !== keeper._controller)
                return keeper._uninhibit.call(this);
            keeper._shellInhibits = false;
            keeper._apply();
            return undefined;
        };
    }

    keep(kept) {
        if (this._kept === kept)
            return;
        this._kept = kept;
        log_(kept ? 'keeping remote access allowed' : 'remote access follows the shell again');
        this._apply();
    }

    _apply() {
        if (!this._controller)
            return;
        const wanted = this._shellInhibits && !this._kept;
        if (wanted === this._inhibited)
            return;
        this._inhibited = wanted;
        if (wanted)
            this._inhibit.call(this._controller);
        else
            this._uninhibit.call(this._controller);
    }

    destroy() {
        this.keep(false);
        if (!this._controller)
            return;
        const proto = Meta.RemoteAccessController.prototype;
        proto.inhibit_remote_access = this._inhibit;
        proto.uninhibit_remote_access = this._uninhibit;
    }
}

function windowAt(x, y) {
    const tracker = Shell.WindowTracker.get_default();
    const actors = global.get_window_actors();
    for (let i = actors.length - 1; i >= 0; i--) {
        const actor = actors[i];
        const window = actor.get_meta_window();
        if (!window || !actor.visible || window.minimized || !window.showing_on_its_workspace())
            continue;
        const workspace = window.get_workspace();
        if (!window.is_on_all_workspaces() && workspace &&
            workspace !== global.workspace_manager.get_active_workspace())
            continue;
        const r = window.get_frame_rect();
        if (x < r.x || y < r.y || x >= r.x + r.width || y >= r.y + r.height)
            continue;
        const app = tracker.get_window_app(window);
        const answer = {
            'app-id': new GLib.Variant('s', window.get_gtk_application_id() || ''),
            'desktop-id': new GLib.Variant('s', app && app.get_id() ? app.get_id() : ''),
            'wm-class': new GLib.Variant('s', window.get_wm_class() || ''),
            'title': new GLib.Variant('s', window.get_title() || ''),
            'pid': new GLib.Variant('i', window.get_pid()),
            'object-path': new GLib.Variant('s', window.get_gtk_window_object_path() || ''),
            'x': new GLib.Variant('i', r.x),
            'y': new GLib.Variant('i', r.y),
            'width': new GLib.Variant('i', r.width),
            'height': new GLib.Variant('i', r.height),
            'layer': new GLib.Variant('i', window.get_layer()),
            'desktop': new GLib.Variant('b', window.get_window_type() === Meta.WindowType.DESKTOP),
        };
        if (window.get_client_type() === Meta.WindowClientType.X11)
            answer['x-window'] = new GLib.Variant('u', window.get_description().startsWith('0x')
                ? parseInt(window.get_description(), 16) : 0);
        return answer;
    }
    return {};
}

class Service {
    constructor(keeper) {
        this._keeper = keeper;
        this._host = null;  // the host's unique name, once it is known to be this user's or root's
        this._pending = null;  // the newest owner, while whose it is is asked
        this._uid = new Gio.Credentials().get_unix_user();
        this._impl = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._impl.export(Gio.DBus.session, OBJECT_PATH);
        this._watch = Gio.bus_watch_name(Gio.BusType.SESSION, HOST_NAME, Gio.BusNameWatcherFlags.NONE,
            (connection, name, owner) => this._hostAppeared(connection, owner),
            () => this._hostVanished());
    }

    _hostAppeared(connection, owner) {
        // Only the newest owner's answer counts: a host that restarts quickly
        // may have the answer about its last name come after its new one's.
        this._host = null;
        this._pending = owner;
        connection.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
            'GetConnectionUnixUser', new GLib.Variant('(s)', [owner]), new GLib.VariantType('(u)'),
            Gio.DBusCallFlags.NONE, -1, null, (c, result) => {
                let uid = -1;
                let failure = null;
                try {
                    [uid] = c.call_finish(result).deep_unpack();
                } catch (e) {
                    failure = e;
                }
                if (this._pending !== owner)
                    return;
                this._pending = null;
                if (failure !== null) {
                    log_(`could not tell whose ${owner} is: ${failure.message}`);
                    return;
                }
                if (uid !== this._uid && uid !== 0) {
                    log_(`${HOST_NAME} is owned by uid ${uid}, not this user's; ignored`);
                    return;
                }
                this._host = owner;
            });
    }

    _hostVanished() {
        // Korvel went (or crashed): nobody streams any more.
        this._host = null;
        this._pending = null;
        this._keeper.keep(false);
    }

    _allowed(invocation) {
        if (this._host !== null && invocation.get_sender() === this._host)
            return true;
        invocation.return_error_literal(Gio.DBusError, Gio.DBusError.ACCESS_DENIED,
            `only ${HOST_NAME} may ask this`);
        return false;
    }

    GetVersionAsync(params, invocation) {
        if (this._allowed(invocation))
            invocation.return_value(new GLib.Variant('(s)', [VERSION]));
    }

    KeepRemoteAccessAsync([keep], invocation) {
        if (!this._allowed(invocation))
            return;
        this._keeper.keep(keep);
        invocation.return_value(null);
    }

    GetWindowAtAsync([x, y], invocation) {
        if (this._allowed(invocation))
            invocation.return_value(new GLib.Variant('(a{sv})', [windowAt(x, y)]));
    }

    destroy() {
        Gio.bus_unwatch_name(this._watch);
        this._impl.unexport();
    }
}

class Extension {
    enable() {
        this._keeper = new RemoteAccessKeeper();
        this._service = new Service(this._keeper);
        log_(`enabled (version ${VERSION}, mode ${Main.sessionMode.currentMode})`);
    }

    disable() {
        this._service.destroy();
        this._service = null;
        this._keeper.destroy();
        this._keeper = null;
    }
}

function init() {
    return new Extension();
}
