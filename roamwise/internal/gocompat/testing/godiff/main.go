// Command godiff answers the differential test of the agent's Go-compatible
// helpers with the Go standard library itself. It reads cases from the file
// named by its only argument, one a line: an operation name followed by its
// arguments, separated by tabs, each argument hex-encoded. It writes one line
// per case: the hex encoding of the answer. The C++ test gives the same
// cases to its own code and compares the answers byte for byte.
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"math"
	"os"
	"strconv"
	"strings"
	"time"
)

type Inner struct {
	X int64    `json:"x"`
	S string   `json:"s"`
	L []string `json:"l"`
}

type Item struct {
	A string `json:"a"`
	N int    `json:"n"`
}

// Record is the typed reader's test record; its C++ twin reads the same keys.
type Record struct {
	Name  string            `json:"name"`
	TS    int64             `json:"ts"`
	Count int               `json:"count"`
	Size  uint64            `json:"size"`
	On    bool              `json:"on"`
	Rate  float64           `json:"rate"`
	List  []string          `json:"list"`
	Opt   *string           `json:"opt"`
	Extra any               `json:"extra"`
	Sub   Inner             `json:"sub"`
	Items []Item            `json:"items"`
	Tags  map[string]string `json:"tags"`
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

func atoi(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil {
		panic(err)
	}
	return n
}

func bitsOf(s string) float64 {
	u, err := strconv.ParseUint(s, 10, 64)
	if err != nil {
		panic(err)
	}
	return math.Float64frombits(u)
}

// The flag set every flag case parses with; its C++ twin defines the same.
func flagSet(out *bytes.Buffer) (*flag.FlagSet, func() string) {
	fs := flag.NewFlagSet("roamwise-agent", flag.ContinueOnError)
	fs.SetOutput(out)
	config := fs.String("config", "", "this device's Roamwise config `file`")
	listen := fs.String("listen", "127.0.0.1", "laptop: where to listen for the stream")
	offset := fs.Int("listen-offset", 0, "laptop: add this to every listening port")
	bulk := fs.Uint("bulk-mb", 8, "speedtest: TCP download size, MB")
	secs := fs.Float64("secs", 4, "speedtest: seconds per video rate")
	rate := fs.Float64("rate", 0, "a rate\nover two lines")
	noVPN := fs.Bool("no-vpn", true, "leave VPN addresses out")
	relay := fs.Bool("relay", false, "force the relay path")
	maxAge := fs.Duration("max-age", 15*time.Second, "check: status older than this counts as not running")
	wait := fs.Duration("wait", 0, "how long to `wait`")
	x := fs.String("x", "", "")
	return fs, func() string {
		return fmt.Sprintf("config=%s listen=%s listen-offset=%d bulk-mb=%d secs=%s rate=%s no-vpn=%t relay=%t max-age=%s wait=%s x=%s",
			strconv.Quote(*config), strconv.Quote(*listen), *offset, *bulk,
			strconv.FormatFloat(*secs, 'g', -1, 64), strconv.FormatFloat(*rate, 'g', -1, 64),
			*noVPN, *relay, *maxAge, *wait, strconv.Quote(*x))
	}
}

func answer(op string, args []string) string {
	switch op {
	case "quote":
		return strconv.Quote(args[0])
	case "jstr":
		b, err := json.Marshal(args[0])
		return string(b) + "|" + errText(err)
	case "jfloat":
		b, err := json.Marshal(bitsOf(args[0]))
		return string(b) + "|" + errText(err)
	case "ffmt":
		return strconv.FormatFloat(bitsOf(args[0]), args[1][0], atoi(args[2]), 64)
	case "pfloat":
		f, err := strconv.ParseFloat(args[0], 64)
		return strconv.FormatUint(math.Float64bits(f), 16) + "|" + errText(err)
	case "pint":
		v, err := strconv.ParseInt(args[0], atoi(args[1]), atoi(args[2]))
		return strconv.FormatInt(v, 10) + "|" + errText(err)
	case "puint":
		v, err := strconv.ParseUint(args[0], atoi(args[1]), atoi(args[2]))
		return strconv.FormatUint(v, 10) + "|" + errText(err)
	case "dstr":
		n, _ := strconv.ParseInt(args[0], 10, 64)
		return time.Duration(n).String()
	case "dparse":
		d, err := time.ParseDuration(args[0])
		return strconv.FormatInt(int64(d), 10) + "|" + errText(err)
	case "tfmt":
		sec, _ := strconv.ParseInt(args[0], 10, 64)
		off := atoi(args[1])
		zone := time.UTC
		if off != 0 {
			zone = time.FixedZone("", off)
		}
		return time.Unix(sec, 0).In(zone).Format(time.RFC3339)
	case "tparse":
		t, err := time.Parse(time.RFC3339, args[0])
		if err != nil {
			return "|" + errText(err)
		}
		return fmt.Sprintf("%d %d|", t.Unix(), t.Nanosecond())
	case "roundtrip":
		var v any
		if err := json.Unmarshal([]byte(args[0]), &v); err != nil {
			return "|" + errText(err)
		}
		b, err := json.Marshal(v)
		return string(b) + "|" + errText(err)
	case "fields":
		var r Record
		err := json.Unmarshal([]byte(args[0]), &r)
		// A nil list or map reads the same as an empty one in the C++
		// record; only the contents are compared.
		if r.List == nil {
			r.List = []string{}
		}
		if r.Sub.L == nil {
			r.Sub.L = []string{}
		}
		if r.Items == nil {
			r.Items = []Item{}
		}
		if r.Tags == nil {
			r.Tags = map[string]string{}
		}
		b, merr := json.Marshal(r)
		if merr != nil {
			return "marshal: " + merr.Error()
		}
		return string(b) + "|" + errText(err)
	case "flags":
		var out bytes.Buffer
		fs, values := flagSet(&out)
		err := fs.Parse(args)
		return errText(err) + "|" + values() + "|" + strings.Join(fs.Args(), "\x00") + "|" + out.String()
	case "usage":
		var out bytes.Buffer
		fs, _ := flagSet(&out)
		fs.PrintDefaults()
		return out.String()
	case "flagdef":
		var out bytes.Buffer
		fs, _ := flagSet(&out)
		msg := func() (msg string) {
			defer func() {
				if r := recover(); r != nil {
					msg = fmt.Sprint(r)
				}
			}()
			fs.String(args[0], "", "")
			return ""
		}()
		return msg + "|" + out.String()
	}
	panic("unknown operation " + op)
}

func main() {
	in, err := os.Open(os.Args[1])
	if err != nil {
		panic(err)
	}
	out := bufio.NewWriter(os.Stdout)
	scan := bufio.NewScanner(in)
	scan.Buffer(nil, 1<<24)
	for scan.Scan() {
		fields := strings.Split(scan.Text(), "\t")
		args := make([]string, 0, len(fields)-1)
		for _, f := range fields[1:] {
			b, err := hex.DecodeString(f)
			if err != nil {
				panic(err)
			}
			args = append(args, string(b))
		}
		out.WriteString(hex.EncodeToString([]byte(answer(fields[0], args))))
		out.WriteByte('\n')
	}
	if err := scan.Err(); err != nil {
		panic(err)
	}
	out.Flush()
}
