// Korvel's part of GNOME Shell (GNOME 43 and 44).
//
// GNOME Shell stops remote access (Mutter's remote-desktop and screen-cast
// sessions) whenever its session mode forbids screen casts: its lock screen
// and its login screen do. While Korvel streams, and only then, this
// extension keeps remote access allowed for Korvel's own remote-desktop
// session, so that the laptop sees the lock screen or the login screen and
// can type the password; once that session closes, or Korvel goes, remote
// access is inhibited again where the shell wants it. It also tells Korvel
// which window lies under the pointer, for files dropped from the laptop.
//
// Its interface (on the session bus, on GNOME Shell's own connection, at
// /com/brisalt/Tolvane/Shell) answers only Korvel's program, as the bus
// and the kernel tell it: the bus gives the caller's process (its
// descriptor where the bus gives one, else its process id, checked against
// the process's start time), whose program must be the package's
// (/usr/lib/korvel/Tolvane, root's, in a folder of root's that no one else
// may change), or, for this user's own copy of the extension (a build tree
// of Korvel), the program the person turned the extension on with in
// Korvel's setup window, whose path Korvel recorded in
// $XDG_CONFIG_HOME/Korvel/gnome-shell-host-program. At the login screen a
// process of root's is taken for Korvel's login-screen copy (root may do
// anything there anyway). A program replaced or removed while it runs is no
// longer Korvel's. Whoever owns the bus name
// com.brisalt.Tolvane.Host makes no difference: Korvel asks for it only so
// that another program holding it is seen.
//
// KeepRemoteAccess(true) lets Korvel start a remote-desktop session even
// where the shell inhibits remote access; the keeping holds only while the
// first remote-desktop session started after it lives (KEEP_START_LIMIT_MS
// to start one), and ends when that session closes or Korvel's connection
// goes. While it holds and the shell would inhibit remote access, every
// other remote-desktop session (which could type into the lock screen) is
// stopped as it starts, and those that run when the screen locks; screen
// casts, which Korvel makes for its picture, are left to their programs.
// GetWindowAt answers only while that session lives, for the point the
// pointer is at (where Korvel moves it for a drop; it waits
// POINTER_WAIT_MS for the pointer to get there).
/* exported init */

const { Gio, GLib, GObject, Meta, Shell } = imports.gi;
const ExtensionUtils = imports.misc.extensionUtils;
const Main = imports.ui.main;

const VERSION = '2';
const HOST_NAME = 'com.brisalt.Tolvane.Host';
const OBJECT_PATH = '/com/brisalt/Tolvane/Shell';
const INSTALLED_PROGRAM = '/usr/lib/korvel/Tolvane';
const RECORD = ['Korvel', 'gnome-shell-host-program'];
const KEEP_START_LIMIT_MS = 5000;
const POINTER_WAIT_MS = 500;
const POINTER_SLACK = 2;
// /proc/<pid>/stat counts a process's start in ticks of 1/100 s since boot.
const TICKS_PER_SECOND = 100;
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

// Whether a remote-access handle of Mutter's is a remote-desktop session's
// (else a screen cast's).
function isRemoteDesktop(handle) {
    return GObject.type_name(handle.constructor.$gtype).includes('RemoteDesktop');
}

function readText(path) {
    const [, bytes] = GLib.file_get_contents(path);
    return new TextDecoder().decode(bytes);
}

// Seconds since boot, as /proc/uptime says.
function uptime() {
    return parseFloat(readText('/proc/uptime').split(' ')[0]);
}

// The start of process `pid` in ticks since boot; null when it is gone.
function startOf(pid) {
    try {
        const stat = readText(`/proc/${pid}/stat`);
        // The fields after the program's name, which may hold anything.
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        return parseInt(fields[19], 10);
    } catch (e) {
        return null;
    }
}

// The process a descriptor from the bus stands for: its id, or -1 once it
// has ended; null when it cannot be read.
function pidOfDescriptor(fd) {
    try {
        const match = /^Pid:\s*(-?\d+)$/m.exec(readText(`/proc/self/fdinfo/${fd}`));
        return match ? parseInt(match[1], 10) : null;
    } catch (e) {
        return null;
    }
}

// A file's owner and mode, not following a link; null when it cannot be read.
function ownerAndMode(path) {
    try {
        const info = Gio.File.new_for_path(path).query_info('unix::uid,unix::mode,standard::type',
            Gio.FileQueryInfoFlags.NOFOLLOW_SYMLINKS, null);
        return {
            uid: info.get_attribute_uint32('unix::uid'),
            mode: info.get_attribute_uint32('unix::mode'),
            link: info.get_file_type() === Gio.FileType.SYMBOLIC_LINK,
        };
    } catch (e) {
        return null;
    }
}

// Root's, and changed by no one else: the file and every folder above it.
function isRootsAlone(path) {
    for (let p = path; p !== '/'; p = GLib.path_get_dirname(p)) {
        const st = ownerAndMode(p);
        if (!st || st.link || st.uid !== 0 || (st.mode & 0o022) !== 0)
            return false;
    }
    return true;
}

// The program this user turned the extension on with (a build tree), when
// this copy of the extension is the user's own.
function recordedProgram() {
    const me = ExtensionUtils.getCurrentExtension();
    const userFolder = GLib.build_filenamev([GLib.get_user_data_dir(), 'gnome-shell', 'extensions']);
    if (!me || !me.path.startsWith(`${userFolder}/`))
        return null;
    try {
        const path = readText(GLib.build_filenamev([GLib.get_user_config_dir(), ...RECORD])).trim();
        return GLib.path_is_absolute(path) ? path : null;
    } catch (e) {
        return null;
    }
}

// What the bus and the kernel say of one caller of the interface (a unique
// name), found once, checked at every call.
class Caller {
    constructor(name) {
        this.name = name;
        this.seenAt = uptime();
        this.pid = null;
        this.fd = -1;  // the process's descriptor, where the bus gave one
        this.start = null;
        this.refusal = null;  // why it is not Korvel's, when that is for good
        this.logged = new Set();
    }

    close() {
        if (this.fd >= 0)
            GLib.close(this.fd);
        this.fd = -1;
    }

    // Reads what the bus says of it; calls `done` once.
    learn(connection, done) {
        connection.call_with_unix_fd_list('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
            'GetConnectionCredentials', new GLib.Variant('(s)', [this.name]), new GLib.VariantType('(a{sv})'),
            Gio.DBusCallFlags.NONE, -1, null, null, (c, result) => {
                try {
                    const [reply, fds] = c.call_with_unix_fd_list_finish(result);
                    const [credentials] = reply.deep_unpack();
                    if (credentials.ProcessFD && fds)
                        this.fd = fds.get(credentials.ProcessFD.deep_unpack());
                    if (credentials.ProcessID)
                        this.pid = credentials.ProcessID.deep_unpack();
                    if (this.fd >= 0)
                        this.pid = pidOfDescriptor(this.fd);
                    if (this.pid === null || this.pid <= 0)
                        this.refusal = 'the bus gave no process for it';
                } catch (e) {
                    this.refusal = `the bus gave no credentials for it (${e.message})`;
                }
                done();
            });
    }

    // Why it is not Korvel's program now; null when it is.
    check() {
        if (this.refusal)
            return this.refusal;
        const pid = this.fd >= 0 ? pidOfDescriptor(this.fd) : this.pid;
        if (pid === null || pid <= 0)
            return 'its process has ended';
        const start = startOf(pid);
        if (start === null)
            return `its process ${pid} is gone`;
        // A process of the same id started after its connection was seen
        // is another one.
        if (this.start === null) {
            if (start / TICKS_PER_SECOND > this.seenAt + 0.02)
                return `process ${pid} started after its connection`;
            this.start = start;
        } else if (start !== this.start) {
            return `process ${pid} is not the one that connected`;
        }
        let status;
        try {
            status = readText(`/proc/${pid}/status`);
        } catch (e) {
            return `its process ${pid} is gone`;
        }
        const uid = /^Uid:\s*(\d+)\s+(\d+)/m.exec(status);
        let why = null;
        if (uid && uid[1] === '0' && uid[2] === '0' && Main.sessionMode.isGreeter) {
            // Root's at the login screen: Korvel's login-screen copy (whose
            // program the login screen's user may not read).
            why = null;
        } else {
            let program;
            try {
                program = GLib.file_read_link(`/proc/${pid}/exe`);
            } catch (e) {
                return `its program could not be read (${e.message})`;
            }
            if (program.endsWith(' (deleted)'))
                why = `its program ${program.slice(0, -10)} was replaced or removed while it runs`;
            else if (program === INSTALLED_PROGRAM && isRootsAlone(program))
                why = null;
            else if (program === recordedProgram())
                why = null;
            else
                why = `it runs ${program}, not Korvel's program`;
        }
        // Still the same process after all that was read.
        const after = this.fd >= 0 ? pidOfDescriptor(this.fd) : pid;
        if (after !== pid || startOf(pid) !== this.start)
            return `its process ${pid} ended while it was checked`;
        return why;
    }

    // Logs `text` once for this caller.
    say(text) {
        if (this.logged.has(text))
            return;
        this.logged.add(text);
        log_(text);
    }
}

// Mutter's remote-access handles, and the keeping of remote access for one
// caller's session.
class RemoteAccessKeeper {
    constructor() {
        this._controller = global.backend.get_remote_access_controller();
        // What the shell wants (it inhibits remote access whenever its
        // session mode forbids screen casts), and what Mutter has now.
        this._shellInhibits = Boolean(this._controller) && !global.backend.is_headless() &&
            !Main.sessionMode.allowScreencast;
        this._inhibited = this._shellInhibits;
        // The caller that keeps remote access, the session it keeps it for
        // (none until one starts) and the limit for starting one.
        this._keeper = null;
        this._handle = null;
        this._startLimit = 0;
        this._handles = new Map();  // every live handle, to its 'stopped' connection
        if (!this._controller)
            return;
        this._newHandle = this._controller.connect('new-handle', (c, handle) => this._started(handle));
        const proto = Meta.RemoteAccessController.prototype;
        this._inhibit = proto.inhibit_remote_access;
        this._uninhibit = proto.uninhibit_remote_access;
        const keeper = this;
        // The shell calls these on session-mode changes; while remote access
        // is kept they change only what it wants, not what Mutter does, so
        // that Mutter never closes the session that is kept.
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

    get keeper() {
        return this._keeper;
    }

    // Whether `caller`'s kept session lives.
    keepsSessionOf(caller) {
        return this._keeper === caller && this._handle !== null;
    }

    // Allows remote access for a session `caller` starts now.
    keep(caller) {
        if (this._keeper === caller && this._handle)
            return;
        if (this._keeper !== caller)
            this.release(null);
        this._keeper = caller;
        this._handle = null;
        if (this._startLimit)
            GLib.source_remove(this._startLimit);
        this._startLimit = GLib.timeout_add(GLib.PRIORITY_DEFAULT, KEEP_START_LIMIT_MS, () => {
            this._startLimit = 0;
            this.release(`no remote-desktop session of ${caller.name} started within ${KEEP_START_LIMIT_MS} ms`);
            return GLib.SOURCE_REMOVE;
        });
        log_(`keeping remote access allowed for a session of ${caller.name}`);
        this._apply();
    }

    // Lets the shell inhibit remote access again where it wants; `why` is
    // logged when something else than the keeper ends it.
    release(why) {
        if (!this._keeper)
            return;
        if (this._startLimit)
            GLib.source_remove(this._startLimit);
        this._startLimit = 0;
        log_(why ? `remote access follows the shell again: ${why}` : 'remote access follows the shell again');
        this._keeper = null;
        this._handle = null;
        this._apply();
    }

    _started(handle) {
        const stopped = handle.connect('stopped', () => this._stopped(handle));
        this._handles.set(handle, stopped);
        if (!isRemoteDesktop(handle))
            return;
        if (this._keeper && !this._handle) {
            if (this._startLimit)
                GLib.source_remove(this._startLimit);
            this._startLimit = 0;
            this._handle = handle;
            log_(`the session of ${this._keeper.name} started; remote access stays allowed while it lives`);
            return;
        }
        // While remote access is kept against the shell's wish, nobody
        // else's session is let in.
        if (this._keeper && this._shellInhibits)
            this._stopOther(handle);
    }

    // Stops another program's session, once Mutter has finished starting
    // it (Mutter cannot stop a session while it tells of its start).
    _stopOther(handle) {
        GLib.idle_add(GLib.PRIORITY_HIGH, () => {
            if (this._handles.has(handle) && handle !== this._handle) {
                log_('stopped a remote-desktop session of another program: the shell does not allow remote access now');
                handle.stop();
            }
            return GLib.SOURCE_REMOVE;
        });
    }

    _stopped(handle) {
        const stopped = this._handles.get(handle);
        if (stopped !== undefined)
            handle.disconnect(stopped);
        this._handles.delete(handle);
        if (handle === this._handle)
            this.release(`the session of ${this._keeper.name} closed`);
    }

    _apply() {
        if (!this._controller)
            return;
        const wanted = this._shellInhibits && !this._keeper;
        // Kept against the shell's wish: every other session goes, as the
        // shell's inhibiting would have ended it.
        if (this._shellInhibits && this._keeper) {
            for (const handle of this._handles.keys()) {
                if (handle !== this._handle && isRemoteDesktop(handle))
                    this._stopOther(handle);
            }
        }
        if (wanted === this._inhibited)
            return;
        this._inhibited = wanted;
        if (wanted)
            this._inhibit.call(this._controller);
        else
            this._uninhibit.call(this._controller);
    }

    destroy() {
        this.release(null);
        if (!this._controller)
            return;
        this._controller.disconnect(this._newHandle);
        for (const [handle, stopped] of this._handles)
            handle.disconnect(stopped);
        this._handles.clear();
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

function pointerAt(x, y) {
    const [px, py] = global.get_pointer();
    return Math.abs(px - x) <= POINTER_SLACK && Math.abs(py - y) <= POINTER_SLACK;
}

class Service {
    constructor(keeper) {
        this._keeper = keeper;
        this._callers = new Map();  // unique name to Caller, while it is on the bus
        this._waits = new Set();    // GetWindowAt's waits for the pointer
        this._impl = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._impl.export(Gio.DBus.session, OBJECT_PATH);
        // Who holds Korvel's name, for the log: another program there is
        // worth a line.
        this._watch = Gio.bus_watch_name(Gio.BusType.SESSION, HOST_NAME, Gio.BusNameWatcherFlags.NONE,
            (connection, name, owner) => this._caller(owner, caller => {
                const why = caller.check();
                if (why)
                    log_(`${HOST_NAME} is held by ${owner}, which is not Korvel's program (${why}); it is answered nothing`);
            }), null);
        this._gone = Gio.DBus.session.signal_subscribe('org.freedesktop.DBus', 'org.freedesktop.DBus',
            'NameOwnerChanged', '/org/freedesktop/DBus', null, Gio.DBusSignalFlags.NONE,
            (c, sender, path, iface, signal, params) => {
                const [name, , owner] = params.deep_unpack();
                if (owner === '' && this._callers.has(name))
                    this._vanished(name);
            });
    }

    // The caller `name`, once what the bus says of it is known.
    _caller(name, then) {
        let caller = this._callers.get(name);
        if (caller && caller.known) {
            then(caller);
            return;
        }
        if (!caller) {
            caller = new Caller(name);
            caller.known = false;
            caller.waiting = [];
            this._callers.set(name, caller);
            caller.learn(Gio.DBus.session, () => {
                caller.known = true;
                for (const waiting of caller.waiting.splice(0))
                    waiting(caller);
            });
        }
        caller.waiting.push(then);
    }

    _vanished(name) {
        const caller = this._callers.get(name);
        this._callers.delete(name);
        // Korvel went (or crashed): its keeping goes with it.
        if (caller && this._keeper.keeper === caller)
            this._keeper.release(`${name} left the bus`);
        if (caller)
            caller.close();
    }

    // Calls `then(caller)` when the caller is Korvel's program; refuses it
    // otherwise.
    _allowed(invocation, method, then) {
        this._caller(invocation.get_sender(), caller => {
            const why = caller.check();
            if (!why) {
                then(caller);
                return;
            }
            caller.say(`refused ${caller.name}: ${why}`);
            invocation.return_error_literal(Gio.DBusError, Gio.DBusError.ACCESS_DENIED,
                `only Korvel's program may ask this (${method})`);
        });
    }

    GetVersionAsync(params, invocation) {
        this._allowed(invocation, 'GetVersion', () => invocation.return_value(new GLib.Variant('(s)', [VERSION])));
    }

    KeepRemoteAccessAsync([keep], invocation) {
        this._allowed(invocation, 'KeepRemoteAccess', caller => {
            if (keep)
                this._keeper.keep(caller);
            else if (this._keeper.keeper === caller)
                this._keeper.release(null);
            invocation.return_value(null);
        });
    }

    GetWindowAtAsync([x, y], invocation) {
        this._allowed(invocation, 'GetWindowAt', caller => {
            const refuse = why => {
                caller.say(`refused ${caller.name} the window at a point: ${why}`);
                invocation.return_error_literal(Gio.DBusError, Gio.DBusError.ACCESS_DENIED,
                    `only for a drop: ${why}`);
            };
            if (!this._keeper.keepsSessionOf(caller)) {
                refuse('no remote-desktop session of its own runs');
                return;
            }
            // A drop lands under the laptop's pointer, which Korvel moves
            // there first: the pointer may still be on its way.
            let waited = 0;
            const answer = () => {
                if (!this._keeper.keepsSessionOf(caller)) {
                    refuse('its remote-desktop session ended');
                    return GLib.SOURCE_REMOVE;
                }
                if (pointerAt(x, y)) {
                    invocation.return_value(new GLib.Variant('(a{sv})', [windowAt(x, y)]));
                    return GLib.SOURCE_REMOVE;
                }
                if (waited >= POINTER_WAIT_MS) {
                    refuse(`the pointer is not at ${x},${y}`);
                    return GLib.SOURCE_REMOVE;
                }
                waited += 20;
                return GLib.SOURCE_CONTINUE;
            };
            if (answer() === GLib.SOURCE_CONTINUE) {
                const id = GLib.timeout_add(GLib.PRIORITY_DEFAULT, 20, () => {
                    const more = answer();
                    if (more === GLib.SOURCE_REMOVE)
                        this._waits.delete(id);
                    return more;
                });
                this._waits.add(id);
            }
        });
    }

    destroy() {
        for (const id of this._waits)
            GLib.source_remove(id);
        this._waits.clear();
        Gio.bus_unwatch_name(this._watch);
        Gio.DBus.session.signal_unsubscribe(this._gone);
        for (const caller of this._callers.values())
            caller.close();
        this._callers.clear();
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
