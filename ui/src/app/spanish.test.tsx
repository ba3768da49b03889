import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { PageErrorBoundary } from "../components/ErrorBoundary";
import { ScanProgressCard } from "../components/ScanProgressCard";
import { ThreatDetailModal } from "../components/ThreatDetailModal";
import { SchedulePage } from "../features/schedule";
import i18n from "../i18n";
import { dateText, dateTimeText } from "../lib/time";
import { mockChannel } from "../test/channel";
import { hitFixture, realtimeHitFixture, settingsFixture } from "../test/fixtures";
import { silenceRenderErrors } from "../test/quiet";
import { renderApp } from "../test/render";

// The frame's own texts, the dates and the clocks follow the window's language.
describe("the window in Spanish", () => {
  const spanish = () => act(() => i18n.changeLanguage("es"));

  it("writes dates with Spanish weekdays and a 24-hour clock", async () => {
    await spanish();
    const thursday = new Date(2026, 11, 17, 15, 4);
    expect(dateText(thursday, { weekday: "short" })).toMatch(/^jue/);
    expect(dateTimeText(thursday)).toContain("15:04");
    expect(dateTimeText(thursday)).not.toMatch(/p\.? ?m/i);
  });

  it("shows the banners, the palette and the shortcuts help in Spanish", async () => {
    await spanish();
    const { channel, user } = await renderApp((c) => c.on("get_recent_threats", []));
    await channel.emit("realtime-threat", realtimeHitFixture());
    expect(screen.getByRole("alert")).toHaveTextContent(/^Amenaza detectada: /);
    expect(screen.getByRole("alert")).toHaveTextContent("[Alta]");
    await user.keyboard("{Control>}k{/Control}");
    const palette = screen.getByRole("dialog", { name: "Paleta de comandos" });
    expect(within(palette).getByRole("group", { name: "Páginas" })).toBeInTheDocument();
    expect(within(palette).getByText("Ejecutar un análisis rápido")).toBeInTheDocument();
    expect(palette).not.toHaveTextContent(/navigate|Run |Pages/);
    await user.keyboard("{Escape}");
    await user.keyboard("?");
    expect(screen.getByRole("dialog")).toHaveTextContent("Abrir la paleta de comandos");
    expect(screen.getByRole("dialog")).not.toHaveTextContent(/Switch to nav|Open command/);
  });

  it("names the sidebar, its badge and the palette's controls in Spanish", async () => {
    await spanish();
    const { user } = await renderApp((c) => c.on("get_recent_threats", []).on("unread_alerts_count", 3));
    const nav = await screen.findByRole("navigation", { name: "Páginas" });
    expect(await within(nav).findByRole("button", { name: /^Alertas.*3 sin leer$/ })).toBeInTheDocument();
    await user.keyboard("{Control>}k{/Control}");
    expect(screen.getByRole("combobox", { name: "Buscar páginas, acciones, amenazas" })).toBeInTheDocument();
    expect(screen.getByRole("listbox", { name: "Resultados" })).toBeInTheDocument();
  });

  it("shows a threat's detail, its reputation and its buttons in Spanish", async () => {
    await spanish();
    mockChannel().on("check_file_reputation", {
      hash: "h", verdict: "malicious", detection_count: 30, engines_total: 70, first_seen: null, family: "Emotet", sources: [],
    });
    render(<ThreatDetailModal threat={hitFixture({ severity: "High" })} onClose={() => undefined} onQuarantine={async () => undefined} />);
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent("Envía el SHA-256 de este archivo (no el archivo) al servicio en la nube de Korvanel.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Consultar la reputación en línea" }));
    expect(await within(dialog).findByText("Detectado por 30 de 70 motores")).toBeInTheDocument();
    for (const text of ["Ruta del archivo", "Reputación en la nube (en vivo)", "Familia:"]) {
      expect(dialog).toHaveTextContent(text);
    }
    expect(within(dialog).getByRole("button", { name: "Poner en cuarentena" })).toBeInTheDocument();
    expect(within(dialog).getByRole("button", { name: "Cerrar" })).toBeInTheDocument();
    expect(within(dialog).getByTitle("Gravedad: Alta")).toHaveTextContent("Gravedad: Alta");
    expect(within(dialog).getByText("El SHA-256 coincide con la firma EICAR-Test-File")).toBeInTheDocument();
    expect(dialog).not.toHaveTextContent(/File path|Cloud reputation|Detected by|Family|Close|Severity|High|matched/);
  });

  it("names the scan's progress card in Spanish", async () => {
    await spanish();
    render(<ScanProgressCard progress={{ scan_id: 1, files_scanned: 5, total_files: 10, current_path: "/home/u/a", threats_so_far: 0, elapsed_ms: 1000 }} onCancel={() => undefined} />);
    expect(screen.getByRole("status", { name: "Progreso del análisis" })).toHaveTextContent("50%");
  });

  it("shows a failed page's boundary in Spanish", async () => {
    await spanish();
    const Broken = () => {
      throw new Error("boom");
    };
    const loud = silenceRenderErrors();
    render(
      <PageErrorBoundary name="x">
        <Broken />
      </PageErrorBoundary>,
    );
    loud();
    expect(screen.getByRole("alert")).toHaveTextContent("Esta página no se pudo dibujar");
    expect(screen.getByRole("button", { name: "Reintentar" })).toBeInTheDocument();
  });

  it("names the schedule preview's run in Spanish", async () => {
    await spanish();
    mockChannel()
      .on("get_settings", settingsFixture({ schedule_enabled: true }))
      .on("get_next_scheduled_run", { iso: "2026-12-17T03:00:00Z", seconds_from_now: 3_700, kind: "weekly", scan_type: "full" });
    render(<SchedulePage />);
    expect(await screen.findByText(/, semanal completo\)/)).toBeInTheDocument();
  });
});
