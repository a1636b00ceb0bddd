// Pion (Debian's golang-github-pion-webrtc.v3-dev) as an independent WebRTC
// peer for the transport tests: one data channel, offerer or answerer,
// signalling over stdin/stdout in the JSON lines of ../node/webrtc-signal.js
// (description, candidate, end-of-candidates, open, send, echo and close in;
// description, candidate, end-of-candidates, ice-state, connection-state,
// dtls-state, channel-open, channel-close, message and error out). flood,
// count and cpu are the node peers' only and answered with an error. Pion's
// own log lines come out as {"type":"log","text":"..."}.
//
// usage: pion-peer [-mdns] [-loopback] [-no-trickle] offer|answer
//
//	-mdns        host candidates named by mDNS (.local) instead of addresses
//	-loopback    the loopback address gathered too and signalled first
//	-no-trickle  no trickled candidates: the description, sent once gathering
//	             has ended, holds them all; end-of-candidates follows it
//
// Built in GOPATH mode against Debian's sources (see tests/netns/CMakeLists.txt).
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"hash/fnv"
	"io"
	"net"
	"os"
	"os/signal"
	"sort"
	"strings"
	"sync"
	"syscall"

	"github.com/pion/ice/v2"
	"github.com/pion/logging"
	"github.com/pion/webrtc/v3"
)

type message map[string]interface{}

// One JSON object a line on stdout; Pion's callbacks run on goroutines of
// their own.
var outLock sync.Mutex

func emit(m message) {
	line, err := json.Marshal(m)
	if err != nil {
		line, _ = json.Marshal(message{"type": "error", "step": "output", "message": err.Error()})
	}
	outLock.Lock()
	defer outLock.Unlock()
	os.Stdout.Write(append(line, '\n'))
}

func fail(step string, err error) {
	emit(message{"type": "error", "step": step, "message": err.Error()})
}

// Pion's loggers write whole lines; each becomes one log message.
type logWriter struct{}

func (logWriter) Write(p []byte) (int, error) {
	for _, line := range strings.Split(strings.TrimRight(string(p), "\n"), "\n") {
		emit(message{"type": "log", "text": line})
	}
	return len(p), nil
}

// FNV-1a 32 of the bytes, 8 hex digits, as webrtc-signal.js reports it.
func digest(b []byte) string {
	h := fnv.New32a()
	h.Write(b)
	return fmt.Sprintf("%08x", h.Sum32())
}

// The test pattern: byte i = (i*31 + seed + (i>>11)) & 255.
func pattern(size, seed int) []byte {
	b := make([]byte, size)
	for i := range b {
		b[i] = byte((i*31 + seed + (i >> 11)) & 255)
	}
	return b
}

// True for a candidate line ("a=" allowed in front) whose address is a
// loopback one.
func isLoopback(line string) bool {
	f := strings.Fields(strings.TrimPrefix(line, "a="))
	if len(f) < 5 {
		return false
	}
	ip := net.ParseIP(f[4])
	return ip != nil && ip.IsLoopback()
}

// Pion lists a description's candidates by network type, in no fixed order
// across types: the loopback candidates are moved in front.
func loopbackFirst(sdp string) string {
	lines := strings.Split(sdp, "\r\n")
	var at []int
	var candidates []string
	for i, l := range lines {
		if strings.HasPrefix(l, "a=candidate:") {
			at = append(at, i)
			candidates = append(candidates, l)
		}
	}
	sort.SliceStable(candidates, func(a, b int) bool { return isLoopback(candidates[a]) && !isLoopback(candidates[b]) })
	for k, i := range at {
		lines[i] = candidates[k]
	}
	return strings.Join(lines, "\r\n")
}

type peer struct {
	pc       *webrtc.PeerConnection
	offerer  bool
	trickle  bool
	loopback bool

	lock     sync.Mutex
	channels map[string]*webrtc.DataChannel // the latest one of each label
	echoing  map[string]bool
	// Trickled local candidates held back until a loopback one has gone out
	// (with -loopback); done once it has, or gathering has ended.
	held         []string
	loopbackSent bool

	// Remote candidates ("" for end-of-candidates) that came before the
	// remote description; used by the input loop only.
	remoteSet bool
	early     []string
}

func (p *peer) describe(sdp string) {
	if p.loopback && !p.trickle {
		sdp = loopbackFirst(sdp)
	}
	emit(message{"type": "description", "sdp": sdp})
}

// Sets the local offer or answer and sends it: at once when trickling, else
// once gathering has ended, with every candidate in it, and then
// end-of-candidates.
func (p *peer) setLocal(d webrtc.SessionDescription) error {
	gathered := webrtc.GatheringCompletePromise(p.pc)
	if err := p.pc.SetLocalDescription(d); err != nil {
		return err
	}
	if p.trickle {
		p.describe(d.SDP)
		return nil
	}
	<-gathered
	p.describe(p.pc.LocalDescription().SDP)
	emit(message{"type": "end-of-candidates"})
	return nil
}

func (p *peer) onCandidate(c *webrtc.ICECandidate) {
	if !p.trickle {
		return
	}
	p.lock.Lock()
	defer p.lock.Unlock()
	send := func(line string) { emit(message{"type": "candidate", "candidate": line}) }
	flush := func() {
		for _, line := range p.held {
			send(line)
		}
		p.held = nil
		p.loopbackSent = true
	}
	if c == nil {
		flush()
		emit(message{"type": "end-of-candidates"})
		return
	}
	line := c.ToJSON().Candidate
	switch {
	case !p.loopback || p.loopbackSent:
		send(line)
	case isLoopback(line):
		send(line)
		flush()
	default:
		p.held = append(p.held, line)
	}
}

func (p *peer) track(dc *webrtc.DataChannel) {
	label := dc.Label()
	p.lock.Lock()
	p.channels[label] = dc
	p.lock.Unlock()
	dc.OnOpen(func() {
		var retransmits interface{}
		if r := dc.MaxRetransmits(); r != nil {
			retransmits = *r
		}
		emit(message{"type": "channel-open", "label": label, "ordered": dc.Ordered(), "maxRetransmits": retransmits})
	})
	dc.OnClose(func() { emit(message{"type": "channel-close", "label": label}) })
	dc.OnMessage(func(m webrtc.DataChannelMessage) {
		report := message{"type": "message", "label": label, "size": len(m.Data), "digest": digest(m.Data)}
		if m.IsString {
			report["text"] = string(m.Data)
		}
		emit(report)
		p.lock.Lock()
		echo := p.echoing[label]
		p.lock.Unlock()
		if !echo {
			return
		}
		var err error
		if m.IsString {
			err = dc.SendText(string(m.Data))
		} else {
			err = dc.Send(m.Data)
		}
		if err != nil {
			fail("echo", err)
		}
	})
}

func (p *peer) addRemote(line string) {
	candidate := strings.TrimPrefix(line, "a=")
	step := "candidate"
	if candidate == "" {
		step = "end-of-candidates"
	}
	mid := "0"
	var index uint16
	if err := p.pc.AddICECandidate(webrtc.ICECandidateInit{Candidate: candidate, SDPMid: &mid, SDPMLineIndex: &index}); err != nil {
		fail(step, err)
	}
}

// Handles one message of the test; each ends before the next one starts.
func (p *peer) handle(m message) {
	kind, _ := m["type"].(string)
	text := func(key string) string { s, _ := m[key].(string); return s }
	number := func(key string) (int, bool) { f, ok := m[key].(float64); return int(f), ok }
	switch kind {
	case "description":
		typ := webrtc.SDPTypeOffer
		if p.offerer {
			typ = webrtc.SDPTypeAnswer
		}
		if err := p.pc.SetRemoteDescription(webrtc.SessionDescription{Type: typ, SDP: text("sdp")}); err != nil {
			fail("remote description", err)
			return
		}
		if !p.offerer {
			answer, err := p.pc.CreateAnswer(nil)
			if err == nil {
				err = p.setLocal(answer)
			}
			if err != nil {
				fail("answer", err)
				return
			}
		}
		p.remoteSet = true
		for _, line := range p.early {
			p.addRemote(line)
		}
		p.early = nil
	case "candidate", "end-of-candidates":
		line := text("candidate") // empty for end-of-candidates
		if p.remoteSet {
			p.addRemote(line)
		} else {
			p.early = append(p.early, line)
		}
	case "open":
		init := webrtc.DataChannelInit{}
		ordered := m["ordered"] != false
		init.Ordered = &ordered
		if n, ok := number("maxRetransmits"); ok {
			r := uint16(n)
			init.MaxRetransmits = &r
		}
		dc, err := p.pc.CreateDataChannel(text("label"), &init)
		if err != nil {
			fail("open", err)
			return
		}
		p.track(dc)
	case "send", "echo", "close":
		label := text("label")
		p.lock.Lock()
		dc := p.channels[label]
		p.lock.Unlock()
		if dc == nil {
			fail(kind, fmt.Errorf("no channel %s", label))
			return
		}
		var err error
		switch kind {
		case "send":
			if s, ok := m["text"].(string); ok {
				err = dc.SendText(s)
			} else {
				size, _ := number("size")
				seed, _ := number("seed")
				err = dc.Send(pattern(size, seed))
			}
		case "echo":
			p.lock.Lock()
			p.echoing[label] = true
			p.lock.Unlock()
		case "close":
			err = dc.Close()
		}
		if err != nil {
			fail(kind, err)
		}
	default:
		fail(kind, fmt.Errorf("not supported by this peer"))
	}
}

func main() {
	mdns := flag.Bool("mdns", false, "host candidates named by mDNS (.local)")
	loopback := flag.Bool("loopback", false, "the loopback address gathered too and signalled first")
	noTrickle := flag.Bool("no-trickle", false, "all candidates in the description, then end-of-candidates")
	flag.Usage = func() {
		fmt.Fprintln(os.Stderr, "usage: pion-peer [-mdns] [-loopback] [-no-trickle] offer|answer")
		flag.PrintDefaults()
	}
	flag.Parse()
	if flag.NArg() != 1 || (flag.Arg(0) != "offer" && flag.Arg(0) != "answer") {
		flag.Usage()
		os.Exit(2)
	}

	settings := webrtc.SettingEngine{}
	// Pion's default loggers write to stdout, which carries the protocol.
	settings.LoggerFactory = &logging.DefaultLoggerFactory{
		Writer:          logWriter{},
		DefaultLogLevel: logging.LogLevelWarn,
		ScopeLevels:     map[string]logging.LogLevel{"ice": logging.LogLevelDebug, "pc": logging.LogLevelInfo, "sctp": logging.LogLevelDebug},
	}
	if *mdns {
		settings.SetICEMulticastDNSMode(ice.MulticastDNSModeQueryAndGather)
	}
	settings.SetIncludeLoopbackCandidate(*loopback)
	// No ICE servers: nothing outside the test's namespaces may be reached.
	pc, err := webrtc.NewAPI(webrtc.WithSettingEngine(settings)).NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		fail("start", err)
		os.Exit(1)
	}
	p := &peer{
		pc: pc, offerer: flag.Arg(0) == "offer", trickle: !*noTrickle, loopback: *loopback,
		channels: map[string]*webrtc.DataChannel{}, echoing: map[string]bool{},
	}
	pc.OnICECandidate(p.onCandidate)
	pc.OnICEConnectionStateChange(func(s webrtc.ICEConnectionState) {
		emit(message{"type": "ice-state", "state": s.String()})
	})
	pc.OnConnectionStateChange(func(s webrtc.PeerConnectionState) {
		emit(message{"type": "connection-state", "state": s.String()})
	})
	pc.SCTP().Transport().OnStateChange(func(s webrtc.DTLSTransportState) {
		emit(message{"type": "dtls-state", "state": s.String()})
	})
	pc.OnDataChannel(p.track)
	dc, err := pc.CreateDataChannel("zephane", nil)
	if err != nil {
		fail("start", err)
		os.Exit(1)
	}
	p.track(dc)

	end := func() {
		pc.Close()
		os.Exit(0)
	}
	terminated := make(chan os.Signal, 1)
	signal.Notify(terminated, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-terminated
		end()
	}()

	if p.offerer {
		offer, err := pc.CreateOffer(nil)
		if err == nil {
			err = p.setLocal(offer)
		}
		if err != nil {
			fail("offer", err)
		}
	}

	in := bufio.NewReader(os.Stdin)
	for {
		line, err := in.ReadString('\n')
		if strings.TrimSpace(line) != "" {
			var m message
			if jerr := json.Unmarshal([]byte(line), &m); jerr != nil {
				fail("input", jerr)
			} else {
				p.handle(m)
			}
		}
		if err == io.EOF {
			break
		} else if err != nil {
			fail("input", err)
			break
		}
	}
	end()
}
